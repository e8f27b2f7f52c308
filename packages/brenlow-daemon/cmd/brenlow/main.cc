// Program entry of the brenlow daemon.
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/brenlow/flags.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/threads.h"
#include "internal/daemon/run.h"
#include "internal/hivra/types.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/sys/https.h"
#include "internal/sys/process.h"
#include "internal/version/version.h"

#ifdef BRENLOW_TEST_TIMINGS
#include "cmd/brenlow/test_timings.h"
#endif

namespace blog = brenlow::base::log;
namespace bd = brenlow::daemon;

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "brenlow";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const auto parsed = brenlow::cmd::ParseFlags(program, args);
  if (parsed.outcome != brenlow::cmd::ParseOutcome::Ok) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.outcome == brenlow::cmd::ParseOutcome::Help ? 0 : 2;
  }

  // The smoke test of a self-update runs the downloaded program as "PROGRAM version" and wants
  // its version back; without this answer the new program would start a second daemon instead,
  // register it with the service and be killed after the smoke test's limit.
  if (args.size() == 1 && args[0] == "version") {
    std::printf("%s\n", brenlow::version::Version.c_str());
    return 0;
  }

  // Many jobs at once each hold a few pipes: the soft limit of open files (256 by default on
  // macOS) goes up to the hard limit, and every agent still starts with the limit we were given.
  // Should the raise fail, the daemon runs with the limit it has.
  (void)brenlow::sys::RaiseOpenFilesLimit();

  // Addresses in error texts, which are logged, hide a "token" query value as the job channel's
  // logged address does.
  brenlow::sys::SetShownAddressRule(brenlow::hivra::redactQuery);

  std::string exec_path;
  if (auto exe = brenlow::selfupdate::CurrentExecutable(); !exe.err) exec_path = exe.value;

  bd::Timings timings;
#ifdef BRENLOW_TEST_TIMINGS
  timings = brenlow::cmd::TestTimings();
#endif
  brenlow::base::Error err;
  try {
    err = bd::Run(brenlow::base::Context::Background(), {parsed.flags.dryRun, exec_path}, timings);
  } catch (const std::system_error& e) {
    // A thread the system refused (a limit on threads) where no error value reaches: the timer
    // thread of the first deadline, a child's waiter. The run's guards have unwound; what is
    // left ends below as after any other failure.
    err = brenlow::base::New(std::string("starting a thread: ") + e.what());
  }

  // Agents lead their own process groups, so no signal of ours reaches them on its own: end every
  // one still running (an adapter that ignores the end of its input, say) before this process
  // ends or becomes another program, which would otherwise inherit them as zombies. The
  // process's own threads, which nobody else waits for (the wind-downs of children), are then cut
  // short and joined, so that none is still at work while the process exits.
  brenlow::sys::KillAllChildren();
  (void)brenlow::base::EndProcessThreads();

  if (brenlow::base::Is(err, bd::ErrRestartRequested)) {
    auto [n, rerr] = brenlow::selfupdate::Restart(exec_path, args);
    (void)n;
    blog::LogError("restart after self-update", {{"error", rerr}});
    return 1;
  }
  if (err) {
    blog::LogError("daemon", {{"error", err}});
    return 1;
  }
  return 0;
}
