#include "internal/daemon/update_watcher.h"

#include <algorithm>

#include "internal/base/log.h"
#include "internal/version/version.h"

namespace brenlow::daemon {

namespace log = base::log;

void watchForUpdates(const base::Context& ctx, config::Config cfg, std::string execPath,
                     std::function<void()> requestRestart, const UpdateWatcherHooks& hooks) {
  const std::string current = hooks.version.empty() ? version::Version : hooks.version;
  const auto run = hooks.run ? hooks.run : selfupdate::Run;
  if (version::IsDevText(current)) {
    log::Info("self-update skipped for unstamped dev build", {{"version", current}});
    return;
  }

  selfupdate::Options opts;
  opts.ReleaseBase = cfg.ReleaseBase;
  opts.Current = current;
  opts.ExecPath = std::move(execPath);

  log::Info("self-update enabled", {{"version", current}, {"interval", cfg.UpdateInterval}});

  // The one timer: a deadline that each wait runs to, unless the root context ends first.
  base::Clock::time_point due =
      base::Clock::now() + std::min(cfg.UpdateInterval, hooks.maxInitialDelay);
  for (;;) {
    if (base::WaitAny({&ctx.DoneEvent()}, due) == 0) return;

    selfupdate::RunResult res = run(ctx, opts);
    // A shutdown under way outranks whatever the check found, an install included: the new
    // executable then runs at the next start.
    if (ctx.Done()) return;

    if (selfupdate::Unrecoverable(res.err)) {
      log::Warn(
          "self-update disabled: cannot replace the installed binary; update manually with "
          "`velmora update`",
          {{"error", res.err}});
      return;
    }
    if (res.err) {
      log::Warn("self-update check failed", {{"error", res.err}});
    } else if (res.updated) {
      log::Info("self-update installed", {{"from", current}, {"to", res.release.Version}});
      requestRestart();
      return;
    } else {
      log::Debug("self-update: already current",
                 {{"version", current}, {"latest", res.release.Version}});
    }
    due = base::Clock::now() + cfg.UpdateInterval;
  }
}

}  // namespace brenlow::daemon
