#include "internal/daemon/run.h"

#include <signal.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/agentpath/agentpath.h"
#include "internal/base/log.h"
#include "internal/base/scope.h"
#include "internal/base/ticker.h"
#include "internal/config/config.h"
#include "internal/daemon/signals.h"
#include "internal/daemon/update_watcher.h"
#include "internal/hivra/client.h"
#include "internal/hivra/types.h"
#include "internal/runner/runner.h"
#include "internal/sys/process.h"
#include "internal/version/version.h"

namespace brenlow::daemon {

namespace blog = base::log;

const base::Error ErrRestartRequested = base::New("restart requested after self-update");

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown-device";
  return buf;
}

std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);  // version 4, from the system's random source
  char out[37];
  uuid_unparse_lower(id, out);
  return out;
}

namespace {

// What the daemon's threads share. The job channel's threads are not awaited when Run returns, so
// they hold this by shared pointer instead of pointing into Run's frame; the heartbeat, stopped
// before Run returns, points into it.
struct Shared {
  config::Config cfg;  // completed during start-up, read-only afterwards
  hivra::Client client;
  std::unique_ptr<runner::Runner> jobRunner;
  std::atomic<bool> restartRequested{false};
  std::function<void()> cancel;  // the root context's release function
};

void deregister(const Shared& s, base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  hivra::DeregisterRequest req;
  req.DeviceID = s.cfg.DeviceID;
  req.DaemonID = s.cfg.DaemonID;
  req.Providers = s.cfg.Providers;
  if (base::Error err = s.client.Deregister(ctx, req)) {
    blog::Warn("deregister failed", {{"error", err}});
  } else {
    blog::Info("deregistered");
  }
  cancel();
}

}  // namespace

base::Error Run(const base::Context& parent, const RunOptions& opts, const Timings& timings) {
  auto [cfg, loadErr] = config::Load();
  if (loadErr) return loadErr;
  if (opts.DryRun) cfg.DryRun = true;

  if (!cfg.DryRun) {
    const std::vector<std::string> bins = {cfg.ClaudeBin, cfg.CodexBin};
    if (agentpath::Augment(bins)) {
      blog::Info("widened PATH to find coding agents",
                 {{"still_missing", agentpath::Missing(bins)}});
    }
  }
  if (cfg.DeviceID.empty()) cfg.DeviceID = hostName();
  if (cfg.DaemonID.empty()) cfg.DaemonID = newUUID();

  blog::Info("starting brenlow daemon", {{"device_id", cfg.DeviceID},
                                         {"daemon_id", cfg.DaemonID},
                                         {"providers", cfg.Providers},
                                         {"dry_run", cfg.DryRun},
                                         {"api_base", hivra::redactQuery(cfg.APIBase)}});

  auto s = std::make_shared<Shared>();
  s->cfg = cfg;
  s->client = hivra::NewClient(cfg.APIBase, cfg.APIKey);

  // A signal that comes once the signals are given back (after a restart request, or at the very
  // end) ends the process by its default action; the agents still running, which lead process
  // groups of their own, are killed first so that none outlives it.
  auto [root, cancel] =
      NotifyContext(parent, {SIGINT, SIGTERM}, sys::KillAllChildrenFromSignalHandler);
  s->cancel = std::move(cancel);
  // From here on the release function runs on every way out, last.
  base::ScopeExit releaseOnExit([&] { s->cancel(); });

  hivra::RegisterRequest reg;
  reg.DeviceID = cfg.DeviceID;
  reg.DaemonID = cfg.DaemonID;
  for (const auto& p : cfg.Providers) reg.Providers.push_back(hivra::ProviderSpec{p, ""});
  auto [runtimes, regErr] = s->client.Register(root, reg);
  if (regErr) return regErr;
  if (runtimes.empty()) return base::New("register returned no runtimes");

  std::vector<std::string> runtimeIDs;
  for (const auto& rt : runtimes) {
    blog::Info("registered runtime", {{"runtime_id", rt.RuntimeID}, {"provider", rt.Provider}});
    runtimeIDs.push_back(rt.RuntimeID);
  }

  // The job channel. The threads of its jobs and model-menu requests are joined only after the
  // deregistration and the release of the signals: a job whose agent left a tool holding its
  // output gives that output a grace to close, and the shutdown does not wait for it. Their agents
  // are killed as the channel ends.
  hivra::WSConn conn;
  base::ScopeExit waitJobsOnExit([&] {
    s->cancel();
    conn.WaitJobs();
  });

  // From here on every way out deregisters first (and the release above runs after it).
  base::ScopeExit deregisterOnExit([&] { deregister(*s, timings.deregister_timeout); });

  const auto requestRestart = [w = std::weak_ptr<Shared>(s)] {
    if (auto s = w.lock()) {
      s->restartRequested.store(true);
      s->cancel();
    }
  };
  // The update watcher and the heartbeat end with the run: they are stopped and joined before the
  // deregistration, so neither is inside a request while the process exits or re-executes (the
  // TLS library's exit-time clean-up would pull its state from under it).
  auto [background, stopBackground] = base::WithCancel(root);
  std::thread watcher;
  base::Ticker heartbeat;
  base::ScopeExit joinOnExit([&stop = stopBackground, &watcher, &heartbeat] {
    stop();
    if (watcher.joinable()) watcher.join();
    heartbeat.Stop();
  });

  if (cfg.AutoUpdate) {
    try {
      watcher = std::thread([ctx = background, cfg = cfg, execPath = opts.ExecPath, requestRestart,
                             hooks = timings.watcher] {
        watchForUpdates(ctx, cfg, execPath, requestRestart, hooks);
      });
    } catch (const std::system_error& e) {  // at a limit on threads
      return base::New("update watcher: starting a thread: " + e.code().message());
    }
  } else {
    blog::Info("self-update disabled (VELMORA_AUTO_UPDATE=0)", {{"version", version::Version}});
  }

  s->jobRunner = std::make_unique<runner::Runner>(cfg);

  conn.BaseURL = cfg.APIBase;
  conn.APIKey = cfg.APIKey;
  conn.RuntimeIDs = runtimeIDs;
  conn.Timing.pingInterval = timings.ws_ping_interval;
  conn.Timing.pingWriteTimeout = timings.ws_ping_write_timeout;
  conn.Handler = [s](const base::Context& ctx, const hivra::JobRequest& job,
                     const hivra::DeltaSink& onDelta) {
    return s->jobRunner->Run(ctx, job.Provider, job.Prompt, job.Model, onDelta.one,
                             onDelta.several);
  };
  conn.ModelsHandler = [s](const base::Context& ctx, const std::string& provider,
                           const std::string& /*runtimeID*/, const std::string& /*requestID*/) {
    base::Result<hivra::ModelsAnswer> menu = s->jobRunner->ListModels(ctx, provider);
    if (menu.err) menu.value = {};  // a failure answers with an empty menu
    return menu;
  };

  auto beating = StartHeartbeat(background, s->client, s->cfg, timings.heartbeat);
  if (beating.err) return base::Wrap("heartbeat", beating.err);
  heartbeat = std::move(beating.value);

  const base::Error chanErr = conn.Run(root);

  if (chanErr && !root.Done()) return chanErr;
  if (s->restartRequested.load()) {
    blog::Info("shutdown complete; handing over to the updated binary");
    return ErrRestartRequested;
  }
  blog::Info("shutdown complete");
  return {};
}

}  // namespace brenlow::daemon
