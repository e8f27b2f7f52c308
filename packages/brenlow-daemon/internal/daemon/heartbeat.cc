#include "internal/daemon/heartbeat.h"

#include <unistd.h>

#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/sys/process.h"
#include "internal/version/version.h"

namespace brenlow::daemon {

namespace blog = base::log;

void exitOnRejectedKey() {
  // No clean-up runs, but the agents of running jobs lead their own process groups and would
  // outlive the daemon: end them first.
  sys::KillAllChildren();
  ::_exit(1);
}

void heartbeatLoop(const base::Context& ctx, const hivra::Client& client, const config::Config& cfg,
                   const HeartbeatOptions& opts) {
  int authFailures = 0;
  auto next = base::Clock::now() + opts.interval;
  for (;;) {
    if (base::WaitAny({&ctx.DoneEvent()}, next) == 0) return;
    // A ticker: the next tick stays on the grid, and ticks missed while a request ran are dropped.
    const auto now = base::Clock::now();
    while (next <= now) next += opts.interval;

    auto [hctx, cancel] = base::WithTimeout(ctx, opts.timeout);
    hivra::HeartbeatRequest req;
    req.DeviceID = cfg.DeviceID;
    req.DaemonID = cfg.DaemonID;
    req.Providers = cfg.Providers;
    req.CLIVersion = version::Version;
    const base::Error err = client.Heartbeat(hctx, req);
    cancel();

    if (!err) {
      authFailures = 0;
    } else if (base::As<hivra::AuthError>(err)) {
      ++authFailures;
      blog::Warn("heartbeat auth failed", {{"error", err}, {"consecutive", authFailures}});
      if (authFailures >= 2) {
        blog::LogError("API key rejected; exiting (restart with a fresh key after rotate)");
        if (opts.exit) {
          opts.exit();
          return;
        }
        exitOnRejectedKey();
      }
    } else {
      blog::Warn("heartbeat failed", {{"error", err}});
      authFailures = 0;
    }
  }
}

}  // namespace brenlow::daemon
