// The update watcher: decides when the daemon looks for a newer release, logs the outcome, stops
// for good when the installed executable cannot be replaced, and after a successful install asks
// the run loop to shut down and hand over to the new executable.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/config/config.h"
#include "internal/selfupdate/selfupdate.h"

namespace brenlow::daemon {

// The longest wait before the first check.
inline constexpr base::Duration maxInitialUpdateDelay = std::chrono::minutes(2);

// What the watcher takes from the build and the update package; tests replace them.
struct UpdateWatcherHooks {
  std::string version;  // empty: the build's version text
  base::Duration maxInitialDelay = maxInitialUpdateDelay;
  // One update run; empty: selfupdate::Run.
  std::function<selfupdate::RunResult(const base::Context&, const selfupdate::Options&)> run;
};

// Runs until ctx ends, an unrecoverable error stops it, or a new release has been installed
// (then requestRestart has been called, once). The first check comes after the smaller of the
// update interval and maxInitialUpdateDelay, each later one a full interval after the end of the
// check before. An unversioned build never checks.
void watchForUpdates(const base::Context& ctx, config::Config cfg, std::string execPath,
                     std::function<void()> requestRestart, const UpdateWatcherHooks& hooks = {});

}  // namespace brenlow::daemon
