/*
 * Exercises watchForUpdates by running it on a thread of its own through Watcher, with the update
 * run replaced by FakeRun's scripted answers and the log lines collected by LogCapture. FakeRun
 * records when each call began and ended and which options it got, and sets one event per call, so
 * a test can wait for the Nth check and then compare times. Watcher cancels and joins in its
 * destructor, so each scope ends with the watcher stopped. The tests cover the dev-build skip, the
 * timing of the first and later checks, the outcomes that end the watcher, a shutdown while
 * waiting or mid-check, and a full install against a test release channel.
 */
#include "internal/daemon/update_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/selfupdate/selfupdate_testing.h"

namespace brenlow::daemon {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using selfupdate::RunResult;

// Collects the log lines, without their date and time.
class LogCapture {
 public:
  LogCapture() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The first 20 characters are dropped as the date and time, so the tests compare only level,
      // message and fields.
      std::string l(line.substr(20));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(l);
    });
  }
  ~LogCapture() { base::log::SetSink(nullptr); }
  // Returns a copy taken under the lock, so a test can read it while the watcher thread may still
  // be logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A scripted update run: records when each call began and ended and answers from a list.
struct FakeRun {
  std::mutex mu;
  std::vector<Clock::time_point> starts, ends;
  std::vector<selfupdate::Options> opts;
  // The default answer carries release "1.4.0", is not marked as installed and has no error, which
  // the watcher takes as "already current".
  std::function<RunResult(const base::Context&, int call)> answer = [](const base::Context&, int) {
    return RunResult{selfupdate::Release{"1.4.0", "a", "u", false}, false, {}};
  };
  // calls[n] is set when call n has returned; calls past the eighth still run but signal nothing.
  base::Event calls[8];

  UpdateWatcherHooks hooks(const std::string& version = "1.4.0") {
    UpdateWatcherHooks h;
    h.version = version;
    // The call number comes from starts.size() under the same lock that appends to starts and
    // opts, so all three stay in step; answer runs outside the lock, so an answer that blocks
    // until shutdown does not hold mu.
    h.run = [this](const base::Context& ctx, const selfupdate::Options& o) {
      int call;
      {
        std::lock_guard lock(mu);
        call = static_cast<int>(starts.size());
        starts.push_back(Clock::now());
        opts.push_back(o);
      }
      RunResult r = answer(ctx, call);
      {
        std::lock_guard lock(mu);
        ends.push_back(Clock::now());
      }
      // Set only after ends has been appended, so a test woken by calls[n] finds ends[n] in place.
      if (call < 8) calls[call].Set();
      return r;
    };
    return h;
  }
  int count() {
    std::lock_guard lock(mu);
    return static_cast<int>(starts.size());
  }
};

config::Config configWith(base::Duration interval) {
  config::Config cfg;
  cfg.UpdateInterval = interval;
  cfg.ReleaseBase = "https://releases.example/x";
  return cfg;
}

// The watcher on a thread of its own; joined (after cancelling) at the end of the scope.
struct Watcher {
  // ctx and cancel are assigned before the thread starts because the thread reads ctx; restarts
  // counts each call of requestRestart.
  Watcher(config::Config cfg, UpdateWatcherHooks hooks, std::string exec = "/opt/velmora") {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    started = Clock::now();
    thread = std::thread([this, cfg, hooks, exec] {
      watchForUpdates(
          ctx, cfg, exec, [this] { ++restarts; }, hooks);
      ended.Set();
    });
  }
  // Cancelling before the join lets a watcher waiting out a long interval return at once rather
  // than block the destructor.
  ~Watcher() {
    cancel();
    thread.join();
  }
  base::Context ctx;
  base::CancelFunc cancel;
  Clock::time_point started;
  std::atomic<int> restarts{0};
  base::Event ended;
  std::thread thread;
};

// Runs on the test's own thread with the background context: a "dev" version returns before any
// wait, so neither the 1ns interval nor cancellation comes into play.
TEST(UpdateWatcherTest, AnUnversionedBuildNeverChecks) {
  LogCapture logs;
  FakeRun fake;
  watchForUpdates(
      base::Context::Background(), configWith(1ns), "/opt/velmora", [] {}, fake.hooks("dev"));
  EXPECT_EQ(fake.count(), 0);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "INFO self-update skipped for unstamped dev build version=dev"});
}

// Each check takes 50ms and the second one fails. The first start must come at least 150ms after
// the watcher began (150ms is under the two-minute limit), and each later start at least 150ms
// after the previous check ended, so the check's own time is not counted: start0 at 150ms or
// later, end0 near 200ms, start1 at 350ms or later.
TEST(UpdateWatcherTest, FirstCheckAfterTheShorterWaitThenAFullIntervalAfterEachCheck) {
  LogCapture logs;
  FakeRun fake;
  fake.answer = [](const base::Context&, int call) {
    std::this_thread::sleep_for(50ms);  // a check that takes a while
    if (call == 1) return RunResult{{}, false, base::New("read latest version: EOF")};
    return RunResult{selfupdate::Release{"1.4.0", "a", "u", false}, false, {}};
  };
  constexpr auto kInterval = 150ms;
  {
    Watcher w(configWith(kInterval), fake.hooks());
    ASSERT_TRUE(fake.calls[2].WaitFor(30s));
    w.cancel();
    ASSERT_TRUE(w.ended.WaitFor(30s));
    // Read without the lock because the watcher thread has already returned once ended is set.
    ASSERT_GE(fake.starts.size(), 3u);
    EXPECT_GE(fake.starts[0] - w.started, kInterval);
    for (size_t i = 1; i < fake.starts.size(); ++i) {
      EXPECT_GE(fake.starts[i] - fake.ends[i - 1], kInterval) << i;
    }
  }
  // The options: the configured release base, the version, the path; the rest left to the
  // update package.
  const auto& o = fake.opts[0];
  EXPECT_EQ(o.ReleaseBase, "https://releases.example/x");
  EXPECT_EQ(o.Current, "1.4.0");
  EXPECT_EQ(o.ExecPath, "/opt/velmora");
  // Only the release base, the version and the path are filled in; OS, architecture and HTTP
  // client stay at their defaults.
  EXPECT_TRUE(o.OS.empty() && o.Arch.empty() && !o.HTTPClient);

  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO self-update enabled version=1.4.0 interval=150ms");
  // A failed check is logged; "already current" is below the logger's level.
  EXPECT_EQ(lines[1], "WARN self-update check failed error=\"read latest version: EOF\"");
  // Exactly two lines: the successful checks log at debug level, which the logger drops.
  EXPECT_EQ(lines.size(), 2u);

  // With an interval longer than the first wait's limit, the limit decides.
  FakeRun fake2;
  auto hooks = fake2.hooks();
  hooks.maxInitialDelay = 100ms;
  // With a one-hour interval and a 100ms limit, the first check falls between 100ms and 30 minutes
  // after the start.
  Watcher w2(configWith(1h), hooks);
  ASSERT_TRUE(fake2.calls[0].WaitFor(30s));
  EXPECT_GE(fake2.starts[0] - w2.started, 100ms);
  EXPECT_LT(fake2.starts[0] - w2.started, 30min);
}

// In each case the watcher stops on its own after one check; errors that wrap ErrUnsupportedTarget
// or ErrNotWritable, even under an extra message, are treated as unrecoverable, and only the
// installed case asks for a restart.
TEST(UpdateWatcherTest, OutcomesThatEndTheWatcher) {
  struct Case {
    std::string what;
    RunResult result;
    std::string line;
    int restarts;
  } cases[] = {
      {"unrecoverable",
       {{"1.5.0", "a", "u", true},
        false,
        base::WrapMessage("running binary is not a released velmora install: /opt/brenlow (the "
                          "release channel only ships velmora)",
                          selfupdate::ErrUnsupportedTarget)},
       "WARN self-update disabled: cannot replace the installed binary; update manually with "
       "`velmora update` error=\"running binary is not a released velmora install: "
       "/opt/brenlow (the release channel only ships velmora)\"",
       0},
      {"not writable, wrapped",
       {{}, false, base::Wrap("outer", selfupdate::ErrNotWritable)},
       "WARN self-update disabled: cannot replace the installed binary; update manually with "
       "`velmora update` error=\"outer: install directory is not writable\"",
       0},
      {"installed",
       {{"1.5.0", "a", "u", true}, true, {}},
       "INFO self-update installed from=1.4.0 to=1.5.0",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    FakeRun fake;
    fake.answer = [&](const base::Context&, int) { return c.result; };
    Watcher w(configWith(10ms), fake.hooks());
    // The watcher ends by itself, after one check.
    ASSERT_TRUE(w.ended.WaitFor(30s));
    EXPECT_EQ(fake.count(), 1);
    EXPECT_EQ(w.restarts.load(), c.restarts);
    auto lines = logs.lines();
    // Two lines: the "enabled" line and then the outcome in c.line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
  }
}

TEST(UpdateWatcherTest, ShutdownWhileWaitingAndDuringACheck) {
  // While waiting: at once, without a check.
  {
    LogCapture logs;
    FakeRun fake;
    // A one-hour interval keeps the watcher waiting, so the cancel ends it with no check and only
    // the "enabled" line.
    Watcher w(configWith(1h), fake.hooks());
    w.cancel();
    ASSERT_TRUE(w.ended.WaitFor(30s));
    EXPECT_EQ(fake.count(), 0);
    EXPECT_EQ(logs.lines().size(), 1u);
  }
  // During a check: after it returns, with no line whatever it found, and no restart even for
  // an install that completed.
  for (bool installed : {false, true}) {
    LogCapture logs;
    FakeRun fake;
    base::Event in_check;
    // The answer blocks until the watcher's context ends; the watcher tests ctx.Done() before
    // looking at the result, so even a completed install gives no log line and no restart.
    fake.answer = [&](const base::Context& ctx, int) {
      in_check.Set();
      (void)ctx.Wait();  // the check blocks until the shutdown
      if (installed) return RunResult{{"1.5.0", "a", "u", true}, true, {}};
      return RunResult{{}, false, base::Wrap("download x", ctx.Err())};
    };
    Watcher w(configWith(10ms), fake.hooks());
    ASSERT_TRUE(in_check.WaitFor(30s));
    w.cancel();
    ASSERT_TRUE(w.ended.WaitFor(30s));
    EXPECT_EQ(w.restarts.load(), 0);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"INFO self-update enabled version=1.4.0 interval=10ms"});
  }
}

// The whole path with the real update package against the test release channel.
class UpdateWatcherReleaseTest : public selfupdate::testing::ReleaseChannelTest {};

// Publishes a version file, an archive holding a script that prints 1.5.0, and its checksum; the
// first check comes after the 10ms limit despite the one-minute interval, replaces the executable
// with that script and asks for one restart.
TEST_F(UpdateWatcherReleaseTest, InstallsANewReleaseAndAsksForARestartOnce) {
  using namespace selfupdate::testing;
  const std::string program = Script("echo 1.5.0");
  const std::string archive = TarGz({{"velmora", '0', program}});
  const std::string asset =
      selfupdate::AssetName("1.5.0", selfupdate::RuntimeOS(), selfupdate::RuntimeArch());
  Publish("version.txt", "1.5.0\n");
  Publish(asset, archive);
  Publish("checksums.txt", selfupdate::sha256Hex(archive) + "  " + asset + "\n");

  TempDir install;
  const std::string exec = install.path() + "/velmora";
  WriteFile(exec, Script("echo 1.4.0"), 0755);
  config::Config cfg = configWith(1min);
  cfg.ReleaseBase = base_;
  UpdateWatcherHooks hooks;
  hooks.version = "1.4.0";
  hooks.maxInitialDelay = 10ms;
  LogCapture logs;
  {
    Watcher w(cfg, hooks, exec);
    ASSERT_TRUE(w.ended.WaitFor(60s));
    EXPECT_EQ(w.restarts.load(), 1);
  }
  EXPECT_EQ(ReadFile(exec), program);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"INFO self-update enabled version=1.4.0 interval=1m0s",
                                      "INFO self-update installed from=1.4.0 to=1.5.0"}));

  // Installed under another name: one warning, no download, then no further checks.
  const std::string other = install.path() + "/brenlow";
  WriteFile(other, Script("echo 1.4.0"), 0755);
  // Counting the requests made so far lets the test check that the second watcher makes exactly
  // one, for version.txt, before disabling itself.
  const auto before = Requests().size();
  LogCapture logs2;
  cfg.UpdateInterval = 10ms;
  {
    Watcher w(cfg, hooks, other);
    ASSERT_TRUE(w.ended.WaitFor(60s));
    EXPECT_EQ(w.restarts.load(), 0);
  }
  auto requests = Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_TRUE(requests.back().starts_with("GET /files/" + name_ + "/version.txt "));
  EXPECT_EQ(ReadFile(other), Script("echo 1.4.0"));
  EXPECT_EQ(logs2.lines(),
            (std::vector<std::string>{
                "INFO self-update enabled version=1.4.0 interval=10ms",
                "WARN self-update disabled: cannot replace the installed binary; update manually "
                "with `velmora update` error=\"running binary is not a released velmora install: " +
                    other + " (the release channel only ships velmora)\""}));
}

}  // namespace
}  // namespace brenlow::daemon
