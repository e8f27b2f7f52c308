// The daemon's run loop: start-up, registration, the heartbeat and the update watcher, the job
// channel until the root context ends, and the way out with deregistration.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/daemon/heartbeat.h"
#include "internal/daemon/update_watcher.h"
#include "internal/hivra/types.h"

namespace brenlow::daemon {

struct RunOptions {
  bool DryRun = false;
  std::string ExecPath;  // the running executable, links resolved; empty when unknown
};

// Returned by Run after an orderly shutdown that a self-update asked for.
extern const base::Error ErrRestartRequested;

inline constexpr base::Duration deregisterTimeout = std::chrono::seconds(5);

// Durations that tests of the whole program shorten; the daemon runs with the defaults.
struct Timings {
  HeartbeatOptions heartbeat;
  base::Duration deregister_timeout = deregisterTimeout;
  UpdateWatcherHooks watcher;
  base::Duration ws_ping_interval = hivra::wsPingInterval;
  base::Duration ws_ping_write_timeout = hivra::wsPingWriteTimeout;
};

// Blocks for the daemon's whole life. Nil after an orderly shutdown, ErrRestartRequested when a
// self-update asked for the shutdown, any other error when start-up failed.
base::Error Run(const base::Context& ctx, const RunOptions& opts, const Timings& timings = {});

// The host name, or "unknown-device" when the lookup fails or gives nothing.
std::string hostName();
// A random (version 4) UUID in its 36-character lower-case form.
std::string newUUID();

}  // namespace brenlow::daemon
