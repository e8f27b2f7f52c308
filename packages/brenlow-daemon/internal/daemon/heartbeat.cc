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

base::Result<base::Ticker> StartHeartbeat(const base::Context& ctx, const hivra::Client& client,
                                          const config::Config& cfg, const HeartbeatOptions& opts) {
  auto beat = [ctx, &client, &cfg, opts, authFailures = 0]() mutable {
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
          return false;
        }
        exitOnRejectedKey();
      }
    } else {
      blog::Warn("heartbeat failed", {{"error", err}});
      authFailures = 0;
    }
    return true;
  };
  // A Go ticker: the next tick stays on the grid, and of the ticks that fall due while a request
  // runs, one goes out as soon as it returns.
  return base::StartTicker(ctx, opts.interval, std::move(beat), {.keep_late = true});
}

}  // namespace brenlow::daemon
