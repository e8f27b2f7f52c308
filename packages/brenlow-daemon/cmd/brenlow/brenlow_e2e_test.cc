// The whole program as a child process against the fake service: what it logs, what the service
// receives, how it ends, and that no agent outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "cmd/brenlow/e2e_testing.h"

namespace brenlow {
namespace {

using namespace e2e;

// Start-up lines, a job, a model menu, and the orderly shutdown on SIGTERM with a second SIGTERM
// absorbed during the deregistration.
TEST(BrenlowE2E, ServesJobsAndModelsThenShutsDownOnSigterm) {
  FakeService svc;
  // The deregistration may wait for the test (below) far longer than the daemon's own limit.
  Daemon d(svc.base(), {"VELMORA_DEVICE_ID=box-1", "VELMORA_CLAUDE_BIN=no-such-claude-here",
                        "VELMORA_PROVIDERS=claude,codex", "BRENLOW_TEST_DEREGISTER_TIMEOUT=120s"});
  ASSERT_TRUE(svc.Wait("conns"));

  auto job = svc.Cmd(R"("cmd":"job","prompt":"hello <world>")");
  const std::string jobID = Text(job, "job_id");
  ASSERT_TRUE(svc.Wait("messages", R"("match":{"type":"complete"})"));
  std::string streamed;
  for (const auto& m : svc.List("messages")) {
    auto v = base::json::Parse(Text(m, "text"));
    ASSERT_FALSE(v.err);
    if (Text(v.value, "type") == "stream" && Text(v.value, "delta") != "\u200b") {
      EXPECT_EQ(Text(v.value, "job_id"), jobID);
      streamed += Text(v.value, "delta");
    }
  }
  EXPECT_NE(streamed.find("hello <world>"), std::string::npos) << streamed;

  svc.Cmd(R"("cmd":"models","provider":"codex","request_id":"menu-1")");
  ASSERT_TRUE(svc.Wait("messages", R"("match":{"type":"models_response"})"));
  auto menus = svc.List("messages", R"("match":{"type":"models_response"})");
  ASSERT_EQ(menus.size(), 1u);
  auto menu = base::json::Parse(Text(menus[0], "text"));
  EXPECT_EQ(Text(menu.value, "request_id"), "menu-1");
  ASSERT_TRUE(menu.value.Get("options") && menu.value.Get("options")->GetArray());
  EXPECT_FALSE(menu.value.Get("options")->GetArray()->empty());

  // The deregistration is held up by the service; a second SIGTERM meanwhile is absorbed.
  svc.Cmd(R"("cmd":"rest","path":"deregister","status":200,"body":"{}","hold":true)");
  d.Signal(SIGTERM);
  ASSERT_TRUE(svc.Wait("requests", R"("path":"deregister")"));
  ASSERT_TRUE(d.SignalTaken(SIGTERM));
  svc.Cmd(R"("cmd":"release","path":"deregister")");
  EXPECT_EQ(d.Wait(), 0) << d.Log();

  // One completion, sent once.
  EXPECT_EQ(svc.List("messages", R"("match":{"type":"complete"})").size(), 1u);

  const auto msgs = d.Messages();
  std::vector<std::string> ours;
  for (const auto& m : msgs) {
    if (m.find("websocket") == std::string::npos && m.find("job ") == std::string::npos &&
        m.find("models ") == std::string::npos) {
      ours.push_back(m);
    }
  }
  const std::regex start(
      R"(INFO starting brenlow daemon device_id=box-1 daemon_id=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} providers="\[claude codex\]" dry_run=true api_base=)" +
      svc.base());
  ASSERT_GE(ours.size(), 6u) << d.Log();
  // Dry run: no search for the missing agent program, so no widened PATH.
  EXPECT_TRUE(std::regex_match(ours[0], start)) << ours[0];
  EXPECT_EQ(ours[1], "INFO registered runtime runtime_id=rt-claude provider=claude");
  EXPECT_EQ(ours[2], "INFO registered runtime runtime_id=rt-codex provider=codex");
  EXPECT_EQ(ours[3], "INFO self-update disabled (VELMORA_AUTO_UPDATE=0) version=dev");
  EXPECT_EQ(ours[ours.size() - 2], "INFO shutdown complete");
  EXPECT_EQ(ours.back(), "INFO deregistered");

  // The channel was opened with both runtime ids in the order registered.
  auto conns = svc.List("conns");
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(Text(conns[0], "url").find("runtime_ids=rt-claude%2Crt-codex"), std::string::npos);
  EXPECT_EQ(CountRequests(svc, "deregister"), 1);
  EXPECT_EQ(d.Log().find("test-key"), std::string::npos) << "the API key was logged";
}

// What the service received for one job: its completions, the last one's ok and result, and the
// streamed pieces.
struct Answer {
  bool ok = false;
  std::string result, streamed;
  int completions = 0;
};
Answer AnswerOf(FakeService& svc, const std::string& job_id) {
  Answer a;
  for (const auto& m : svc.List("messages", R"("match":{"job_id":")" + job_id + R"("})")) {
    auto v = base::json::Parse(Text(m, "text"));
    EXPECT_FALSE(v.err) << v.err.Message();
    if (Text(v.value, "type") == "stream" && Text(v.value, "delta") != "\u200b") {
      a.streamed += Text(v.value, "delta");
    } else if (Text(v.value, "type") == "complete") {
      a.completions++;
      a.ok = v.value.Get("ok") && v.value.Get("ok")->GetBool().value_or(false);
      a.result = Text(v.value, "result");
    }
  }
  return a;
}

// The service stops reading for two seconds while jobs stream far more than the socket buffers
// hold; the daemon pings every 100 ms with a deadline of 300 ms, so its pings miss their deadline
// while the socket is full. That costs nothing: the jobs complete whole on the same connection.
TEST(BrenlowE2E, BackPressureBeyondAPingsDeadlineKeepsTheConnectionAndTheJobs) {
  FakeService svc;
  Daemon d(svc.base(),
           {"VELMORA_CLAUDE_BIN=no-such-claude-here", "VELMORA_PROVIDERS=claude",
            "BRENLOW_TEST_WS_PING_INTERVAL=100ms", "BRENLOW_TEST_WS_PING_TIMEOUT=300ms"});
  ASSERT_TRUE(svc.Wait("conns"));
  svc.Cmd(R"("cmd":"pause","for_ms":2000)");
  // Each job's echo goes out twice (streamed, then in the completion): 6 x 3 MiB in all.
  constexpr int kJobs = 3;
  std::vector<std::string> prompts;
  for (int j = 0; j < kJobs; j++) {
    std::string p = fmt::format("job {} ", j);
    for (size_t i = 0; p.size() < (size_t{3} << 20); i++) p += fmt::format("{} ", i * (j + 1));
    prompts.push_back(p);
    svc.Cmd(fmt::format(R"("cmd":"job","job_id":"big-{}","prompt":"{}")", j, p));
  }
  ASSERT_TRUE(svc.Wait(
      "messages",
      fmt::format(R"("match":{{"type":"complete"}},"count":{},"timeout_ms":90000)", kJobs)))
      << d.Log();
  for (int j = 0; j < kJobs; j++) {
    SCOPED_TRACE(j);
    const auto a = AnswerOf(svc, fmt::format("big-{}", j));
    EXPECT_EQ(a.completions, 1);
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.result == "[dry-run] " + prompts[j])
        << "result of " << a.result.size() << " bytes";
    EXPECT_TRUE(a.streamed == "[dry-run] " + prompts[j])
        << "stream of " << a.streamed.size() << " bytes";
  }
  EXPECT_EQ(svc.List("conns").size(), 1u);
  EXPECT_EQ(d.Log().find("websocket disconnected"), std::string::npos) << d.Log();
  EXPECT_EQ(d.Log().find("write failed"), std::string::npos) << d.Log();
}

// A job whose prompt holds a byte that is not UTF-8 runs with U+FFFD in its place, and the
// connection and the other jobs on it go on.
TEST(BrenlowE2E, AJobWhosePromptIsNotUtf8RunsAndTheOthersGoOn) {
  FakeService svc;
  Daemon d(svc.base(), {"VELMORA_CLAUDE_BIN=no-such-claude-here", "VELMORA_PROVIDERS=claude"});
  ASSERT_TRUE(svc.Wait("conns"));
  const std::string job =
      R"({"type":"job_request","job_id":"bad-1","runtime_id":"rt-claude","provider":"claude",)"
      R"("prompt":"a)"
      "\xff"
      R"(b"})";
  std::string hex;
  for (unsigned char c : job) hex += fmt::format("{:02x}", c);
  svc.Cmd(R"("cmd":"job","job_id":"before","prompt":"one")");
  svc.Cmd(R"("cmd":"send","hex":")" + hex + "\"");
  svc.Cmd(R"("cmd":"job","job_id":"after","prompt":"two")");
  ASSERT_TRUE(svc.Wait("messages", R"("match":{"type":"complete"},"count":3)")) << d.Log();
  const auto bad = AnswerOf(svc, "bad-1");
  EXPECT_TRUE(bad.ok);
  EXPECT_EQ(bad.result, "[dry-run] a\uFFFDb");
  EXPECT_EQ(bad.streamed, "[dry-run] a\uFFFDb");
  EXPECT_EQ(AnswerOf(svc, "before").result, "[dry-run] one");
  EXPECT_EQ(AnswerOf(svc, "after").result, "[dry-run] two");
  EXPECT_EQ(svc.List("conns").size(), 1u);
  EXPECT_TRUE(svc.List("conns")[0].Get("open")->GetBool().value_or(false));
}

// A registration reply without a runtime ends the daemon at once, without deregistration.
TEST(BrenlowE2E, EmptyRegistrationEndsWithStatusOne) {
  for (const char* body : {"[]", "null", ""}) {
    SCOPED_TRACE(body);
    FakeService svc;
    svc.Cmd(std::string(R"("cmd":"rest","path":"register","status":200,"body":")") + body + "\"");
    Daemon d(svc.base(), {"VELMORA_AUTO_UPDATE=1"});
    EXPECT_EQ(d.Wait(), 1) << d.Log();
    auto msgs = d.Messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "ERROR daemon error=\"register returned no runtimes\"") << d.Log();
    EXPECT_EQ(CountRequests(svc, "deregister"), 0);
    EXPECT_EQ(svc.List("conns").size(), 0u);
  }
}

// A user whose processes and threads reach their limit (a busy machine, an agent that forks)
// refuses the daemon's threads wherever they start: at start-up, for the connection's I/O, its
// name lookup, its reader and its ping, or the heartbeat. Whatever the limit, the daemon ends
// with an error or serves on and reconnects; it never aborts. Run as another user (root's
// threads are not limited) with limits from none up to where everything starts.
TEST(BrenlowE2E, RefusedThreadsAreErrorsNotAborts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as a user of its own";
  FakeService svc;
  for (int limit = 1; limit <= 12; ++limit) {
    SCOPED_TRACE("threads at most " + std::to_string(limit));
    // The leak checker needs a thread of its own at the exit, which the limit refuses too.
    Daemon d(svc.base(), {"HOME=/nonexistent", "ASAN_OPTIONS=detect_leaks=0"},
             {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit",
              "--nproc=" + std::to_string(limit), BRENLOW_E2E_BINARY, "-dry-run"},
             "/usr/bin/setpriv");
    // Until it has ended with an error, or connected, or been refused a connection.
    bool ended = false;
    ASSERT_TRUE(Eventually(
        [&] {
          for (const auto& l : d.Lines()) {
            if (l.find("daemon error=") != std::string::npos ||
                l.find("terminate called") != std::string::npos) {
              ended = true;
              return true;
            }
            if (l.find("websocket connected") != std::string::npos ||
                l.find("reconnecting") != std::string::npos) {
              return true;
            }
            if (l.find("setpriv:") != std::string::npos ||
                l.find("prlimit:") != std::string::npos) {
              ended = true;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60)))
        << d.Log();
    const std::string log = d.Log();
    if (log.find("setpriv:") != std::string::npos || log.find("prlimit:") != std::string::npos) {
      d.Wait();
      GTEST_SKIP() << "the program cannot run as another user here:\n" << log;
    }
    if (!ended) d.Signal(SIGTERM);  // it still runs: it was never ours to lose
    const int status = d.Wait();
    EXPECT_TRUE(status == 0 || status == 1) << "status " << status << "\n" << d.Log();
    EXPECT_EQ(d.Log().find("terminate called"), std::string::npos) << d.Log();
  }
}

// Refused, timed out, refused: the time-out starts the count again and the daemon serves on.
// A second refusal in a row then ends it with status 1 at once, without deregistration, and the
// agent of a running job (which ignores SIGTERM and the end of its input) goes with it.
TEST(BrenlowE2E, TwoRefusedHeartbeatsInARowEndIt) {
  FakeService svc;
  TempDir dir;
  const std::string agent = WriteStubbornAgent(dir.path());
  // The time-out is far above what a loaded machine needs for an answer, and the answer that is
  // to time out comes far later still.
  Daemon d(svc.base(),
           {"BRENLOW_TEST_HEARTBEAT_INTERVAL=1s", "BRENLOW_TEST_HEARTBEAT_TIMEOUT=5s",
            "VELMORA_PROVIDERS=claude", "VELMORA_CLAUDE_BIN=" + agent,
            "VELMORA_CODEX_BIN=/bin/false", "VELMORA_CLAUDE_ARGS=-p",
            // The daemon ends at once here, on purpose without joining its threads; under
            // ThreadSanitizer a thread that has just finished would count as leaked.
            "TSAN_OPTIONS=halt_on_error=1:report_thread_leaks=0"},
           {});
  ASSERT_TRUE(svc.Wait("conns"));
  svc.Cmd(R"("cmd":"job","prompt":"run for ever")");
  const auto pids = ReadPids(svc, dir.path() + "/pids");
  ASSERT_EQ(pids.size(), 2u);

  // The next four heartbeats, once the job runs, get these answers in turn, however late each
  // one comes (the ones before were answered 200).
  svc.Cmd(R"("cmd":"rest","path":"heartbeat","replies":[)"
          R"({"status":401,"body":"{\"error\":\"bad key\"}"},)"
          R"({"status":200,"body":"{}","delay_ms":600000},)"
          R"({"status":401,"body":"{}"},{"status":401,"body":"{}"}])");
  EXPECT_EQ(d.Wait(seconds(120)), 1) << d.Log();

  std::vector<std::string> beats;
  for (const auto& m : d.Messages()) {
    if (m.find("heartbeat") != std::string::npos || m.find("API key") != std::string::npos) {
      beats.push_back(m.substr(0, m.find(" error=")) + (m.find("consecutive=") != std::string::npos
                                                            ? m.substr(m.find(" consecutive="))
                                                            : ""));
    }
  }
  const std::vector<std::string> want = {
      "WARN heartbeat auth failed consecutive=1",
      "WARN heartbeat failed",
      "WARN heartbeat auth failed consecutive=1",
      "WARN heartbeat auth failed consecutive=2",
      "ERROR API key rejected; exiting (restart with a fresh key after rotate)",
  };
  EXPECT_EQ(beats, want) << d.Log();
  // No orderly shutdown runs (the job's own failure line, once its agent is killed, may come
  // before the exit).
  for (const auto& m : d.Messages()) EXPECT_EQ(m.find("shutdown complete"), std::string::npos);
  EXPECT_EQ(CountRequests(svc, "deregister"), 0);
  EXPECT_TRUE(AllGone(pids)) << "agent " << pids[0] << " or its tool " << pids[1]
                             << " outlived the daemon";
}

// On SIGTERM, the agent of a running job that ignores SIGTERM and its input ends with the daemon.
TEST(BrenlowE2E, ShutdownLeavesNoAgentRunning) {
  FakeService svc;
  TempDir dir;
  const std::string agent = WriteStubbornAgent(dir.path());
  Daemon d(svc.base(),
           {"VELMORA_PROVIDERS=claude", "VELMORA_CLAUDE_BIN=" + agent,
            "VELMORA_CODEX_BIN=/bin/false", "VELMORA_CLAUDE_ARGS=-p"},
           {});
  ASSERT_TRUE(svc.Wait("conns"));
  svc.Cmd(R"("cmd":"job","prompt":"run for ever")");
  const auto pids = ReadPids(svc, dir.path() + "/pids");
  ASSERT_EQ(pids.size(), 2u);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_TRUE(AllGone(pids));
  // The job is not waited for: its own line may come before or after the deregistration.
  std::vector<std::string> ours, jobs;
  for (const auto& m : d.Messages())
    (m.find("job ") == std::string::npos ? ours : jobs).push_back(m);
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours.back(), "INFO deregistered") << d.Log();
  EXPECT_EQ(jobs.back().rfind("ERROR job failed job_id=", 0), 0u) << d.Log();
}

// A deregistration the service does not answer in time is logged and changes nothing else.
TEST(BrenlowE2E, SlowDeregistrationTimesOut) {
  FakeService svc;
  svc.Cmd(R"("cmd":"rest","path":"deregister","status":200,"body":"{}","hold":true)");
  Daemon d(svc.base(), {"BRENLOW_TEST_DEREGISTER_TIMEOUT=200ms"});
  ASSERT_TRUE(svc.Wait("conns"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  auto msgs = d.Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2], "INFO shutdown complete");
  EXPECT_EQ(msgs.back(), "WARN deregister failed error=\"Post \\\"" + svc.base() +
                             "/brenlow/deregister\\\": context deadline exceeded\"")
      << d.Log();
}

// With auto-update on, an unstamped build says it skips the update check.
TEST(BrenlowE2E, UnstampedBuildSkipsSelfUpdate) {
  FakeService svc;
  Daemon d(svc.base(), {"VELMORA_AUTO_UPDATE=1"});
  d.WaitLine("self-update skipped for unstamped dev build");
  ASSERT_TRUE(svc.Wait("conns"));
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  for (const auto& m : d.Messages()) EXPECT_EQ(m.find("self-update disabled"), std::string::npos);
}

// The installed 1.0.0 finds 2.0.0, installs it over itself, shuts down with deregistration and
// hands over: the new image runs in the same process with the same arguments.
TEST(BrenlowE2E, SelfUpdateHandsOverToTheNewBinary) {
  SelfUpdateSetup setup;
  FakeService svc;
  Daemon d(svc.base(), setup.Env(), {"-dry-run"}, setup.velmora);
  ASSERT_GE(d.WaitLine("self-update enabled version=2.0.0"), 0);
  ASSERT_TRUE(svc.Wait("requests", R"("path":"register","count":2,"timeout_ms":90000)"));
  ASSERT_TRUE(svc.Wait("conns", R"("count":2,"timeout_ms":90000)"));

  // The new image serves jobs.
  svc.Cmd(R"("cmd":"job","prompt":"after the update")");
  ASSERT_TRUE(svc.Wait("messages", R"("match":{"type":"complete"})"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();

  std::vector<std::string> seen;
  for (const auto& m : d.Messages()) {
    for (const char* key :
         {"starting brenlow daemon", "self-update enabled", "self-update installed",
          "shutdown complete", "deregistered", "self-update:"}) {
      if (m.find(key) != std::string::npos) {
        std::string line = m.substr(0, m.find(" device_id="));
        if (line.find("interval=") != std::string::npos)
          line = line.substr(0, line.find(" interval="));
        if (m.find("dry_run=true") != std::string::npos) line += " dry_run=true";
        seen.push_back(line);
        break;
      }
    }
  }
  const std::vector<std::string> want = {
      "INFO starting brenlow daemon dry_run=true",
      "INFO self-update enabled version=1.0.0",
      "INFO self-update installed from=1.0.0 to=2.0.0",
      "INFO shutdown complete; handing over to the updated binary",
      "INFO deregistered",
      "INFO starting brenlow daemon dry_run=true",
      "INFO self-update enabled version=2.0.0",
      "INFO shutdown complete",
      "INFO deregistered",
  };
  EXPECT_EQ(seen, want) << d.Log();
  EXPECT_TRUE(SameFile(setup.velmora, BRENLOW_E2E_V2_BINARY));
  EXPECT_EQ(CountRequests(svc, "deregister"), 2);
}

// When the installed program cannot be executed, the hand-over fails after the deregistration
// and the daemon ends with status 1.
TEST(BrenlowE2E, SelfUpdateWhoseExecFailsEndsWithStatusOne) {
  SelfUpdateSetup setup;
  FakeService svc;
  // The deregistration is held up until the test has spoiled the installed program.
  svc.Cmd(R"("cmd":"rest","path":"deregister","status":200,"body":"{}","hold":true)");
  auto env = setup.Env();
  env.push_back("BRENLOW_TEST_DEREGISTER_TIMEOUT=120s");
  Daemon d(svc.base(), env, {"-dry-run"}, setup.velmora);
  ASSERT_TRUE(svc.Wait("requests", R"("path":"deregister","timeout_ms":120000)")) << d.Log();
  ASSERT_EQ(::chmod(setup.velmora.c_str(), 0644), 0);
  auto released = svc.Cmd(R"("cmd":"release","path":"deregister")");
  ASSERT_TRUE(released.Get("released"));
  EXPECT_EQ(released.Get("released")->GetInt64().value_or(0), 1);
  EXPECT_EQ(d.Wait(), 1) << d.Log();

  const auto msgs = d.Messages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 3], "INFO shutdown complete; handing over to the updated binary");
  EXPECT_EQ(msgs[msgs.size() - 2], "INFO deregistered");
  EXPECT_EQ(msgs.back().rfind("ERROR restart after self-update error=", 0), 0u) << d.Log();
  EXPECT_EQ(CountRequests(svc, "register"), 1);
}

// The test programs of one build folder, which ctest runs side by side, make the test CA there at
// the same time: every caller must come back with the one set that stays, or a server started
// with one set is not trusted by clients that read another.
TEST(TestCa, CallersAtTheSameTimeGetTheSetThatStays) {
  TempDir dir;
  Shell(
      R"(for i in 1 2 3 4 5 6; do ("$1" "$2/tls" && sha256sum < "$2/tls/ca.pem" > "$2/seen.$i") & done
           wait
           sha256sum < "$2/tls/ca.pem" > "$2/final"
           for i in 1 2 3 4 5 6; do cmp "$2/seen.$i" "$2/final"; done
           openssl verify -CAfile "$2/tls/ca.pem" "$2/tls/server.pem")",
      {std::string(BRENLOW_TESTDATA) + "/tls/make-test-ca", dir.path()});
}

}  // namespace
}  // namespace brenlow
