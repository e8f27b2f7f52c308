// The ways the whole program ends, with a signal arriving in each phase of its life: what it
// logs, its exit status, and that nothing it started outlives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmd/brenlow/e2e_testing.h"

namespace brenlow {
namespace {

using namespace e2e;

// A named pipe that agents write one line to when they have started: the test reads the lines as
// they come, without looking at the service (which may not be reading the daemon at all).
class StartFifo {
 public:
  explicit StartFifo(const std::string& path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opened for reading and writing, so the open does not wait for a writer and the pipe never
    // reports an end while agents come and go.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~StartFifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& path() const { return path_; }

  // Waits (bounded) for n more lines; the lines read.
  std::vector<std::string> Read(int n, seconds bound = seconds(120)) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (static_cast<int>(out.size()) < n) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        out.push_back(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1) break;
      char chunk[4096];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got > 0) buf_.append(chunk, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

// An agent for print mode whose behaviour the prompt picks; each reports "PROMPT PID" to the
// named pipe once it is running. Every kind ignores SIGTERM, SIGHUP, SIGINT and its input.
//   flood  writes answer text without pause;
//   deaf   writes one line and sleeps;
//   fork   leaves two tools of its own holding its output and waits for them.
std::string WriteHostileAgent(const std::string& dir, const std::string& fifo) {
  return WriteScript(dir + "/hostile",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = --help ]; then echo 'Usage: agent -p PROMPT'; exit 0; fi\n"
                     "for prompt; do :; done\n"
                     "trap '' TERM HUP INT\n"
                     "echo \"$prompt $$\" > " +
                         fifo +
                         "\n"
                         "case \"$prompt\" in\n"
                         "  flood*) exec yes "
                         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef ;;\n"
                         "  deaf*) echo listening; exec sleep 300 ;;\n"
                         "  fork*) sleep 300 & sleep 300 & echo forked; wait ;;\n"
                         "esac\n");
}

// GET of a test server's address; the status, 0 when the request failed.
int Get(const std::string& url) {
  sys::HttpRequest req;
  req.url = url;
  auto res = sys::HttpDo(base::Context::Background(), req);
  return res.ok() ? res.value.status : 0;
}

// Waits (in the release server, bounded) until it has seen a request holding text; what went
// wrong otherwise.
::testing::AssertionResult WaitRelease(const sys::testing::TestServer& server,
                                       const std::string& text) {
  sys::HttpRequest req;
  req.url = server.https + "/_wait?timeout_ms=90000&match=" + text;
  auto res = sys::HttpDo(base::Context::Background(), req);
  if (!res.ok()) return ::testing::AssertionFailure() << res.err.Message();
  if (res.value.status != 200) {
    return ::testing::AssertionFailure() << res.value.status_text << ": " << res.value.body;
  }
  return ::testing::AssertionSuccess();
}

// Lines of ours: the log without the job channel's lines and those of the jobs and model-menu
// requests, which are not waited for and may come before or after the deregistration.
std::vector<std::string> DaemonLines(Daemon& d) {
  std::vector<std::string> out;
  for (const auto& m : d.Messages()) {
    if (m.find("websocket") == std::string::npos && m.find("job ") == std::string::npos &&
        m.find("stream write") == std::string::npos &&
        m.find("complete write") == std::string::npos &&
        m.find("models_response write") == std::string::npos &&
        m.find("model menu") == std::string::npos) {
      out.push_back(m);
    }
  }
  return out;
}

// The last lines of an orderly shutdown.
void ExpectOrderlyEnd(Daemon& d, const std::string& shutdownLine = "INFO shutdown complete") {
  const auto ours = DaemonLines(d);
  ASSERT_GE(ours.size(), 2u) << d.Log();
  EXPECT_EQ(ours[ours.size() - 2], shutdownLine) << d.Log();
  EXPECT_EQ(ours.back(), "INFO deregistered") << d.Log();
}

// SIGTERM or SIGINT in each phase before the daemon serves jobs, and while it waits to reconnect.
TEST(BrenlowShutdown, SignalInEachPhase) {
  struct Case {
    const char* name;
    const char* service;  // a fake service command made before the start, or ""
    const char* phase;    // a service event (a "wait" command's members) that marks the phase
    const char* line;     // or a log line that does
    int sig;
    int status;
    const char* last;  // the message the log ends with (prefix)
    int deregistrations;
  };
  const Case cases[] = {
      {"registration",
       R"("cmd":"rest","path":"register","status":200,"body":"[]","delay_ms":60000)",
       R"("for":"requests","path":"register")", "", SIGTERM, 1, "ERROR daemon error=\"Post \\\"",
       0},
      {"handshake never answered", R"("cmd":"ws","mode":"silent")", "", "registered runtime",
       SIGINT, 0, "INFO deregistered", 1},
      {"reconnect backoff", R"("cmd":"ws","mode":"refuse","status":503)", "",
       "websocket disconnected; reconnecting", SIGTERM, 0, "INFO deregistered", 1},
      {"serving", "", R"("for":"conns")", "", SIGINT, 0, "INFO deregistered", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    if (*c.service) svc.Cmd(c.service);
    Daemon d(svc.base(), {"VELMORA_PROVIDERS=claude"});
    if (*c.phase) svc.Cmd(std::string(R"("cmd":"wait",)") + c.phase);
    if (*c.line) {
      ASSERT_GE(d.WaitLine(c.line), 0);
    }
    d.Signal(c.sig);
    EXPECT_EQ(d.Wait(seconds(30)), c.status) << d.Log();
    const auto msgs = d.Messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().rfind(c.last, 0), 0u) << d.Log();
    EXPECT_EQ(CountRequests(svc, "deregister"), c.deregistrations) << d.Log();
    if (c.status == 0) ExpectOrderlyEnd(d);
    if (c.sig == SIGTERM && c.status == 1) {
      EXPECT_NE(msgs.back().find("context canceled"), std::string::npos) << d.Log();
    }
  }
}

// Many jobs in flight, their agents flooding, deaf or holding their output through tools of their
// own, while the service has stopped reading: SIGTERM ends the daemon in order, and no agent or
// tool survives it. Sixty jobs keep the test quick on two cores under ThreadSanitizer;
// BRENLOW_TEST_HOSTILE_JOBS asks for more.
TEST(BrenlowShutdown, SigtermWithManyHostileJobsInFlight) {
  int jobs = 60;
  if (const char* n = std::getenv("BRENLOW_TEST_HOSTILE_JOBS"); n && std::atoi(n) > 0) {
    jobs = std::atoi(n);
  }
  FakeService svc;
  TempDir dir;
  StartFifo started(dir.path() + "/started");
  const std::string agent = WriteHostileAgent(dir.path(), started.path());
  Daemon d(svc.base(),
           {"VELMORA_PROVIDERS=claude", "VELMORA_CLAUDE_BIN=" + agent,
            "VELMORA_CODEX_BIN=/bin/false", "VELMORA_CLAUDE_ARGS=-p"},
           {});
  ASSERT_TRUE(svc.Wait("conns"));
  // The answers pile up in the daemon: its writes stall once the socket's buffers are full.
  svc.Cmd(R"("cmd":"pause")");
  const char* kinds[] = {"flood", "deaf", "fork"};
  for (int i = 0; i < jobs; ++i) {
    svc.Cmd(std::string(R"("cmd":"job","prompt":")") + kinds[i % 3] + "-" + std::to_string(i) +
            "\"");
  }
  const auto lines = started.Read(jobs);
  ASSERT_EQ(static_cast<int>(lines.size()), jobs) << d.Log();

  const auto t0 = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(seconds(180)), 0) << d.Log();
  const auto took = std::chrono::steady_clock::now() - t0;
  ExpectOrderlyEnd(d);
  // The agents die at once; only output that tools keep open is waited for, and only for a
  // bounded grace, the jobs' graces at the same time. One after another, the twenty jobs whose
  // tools hold their output would take 100 s; under ThreadSanitizer on two saturated cores the
  // whole shutdown has taken up to 50 s.
  EXPECT_LT(took, seconds(90));
}

// SIGTERM with two hundred jobs in flight, each agent having left a tool in a session of its own
// that holds the agent's output open: the agents are killed at once, but their jobs still wait a
// grace for that output to close. The shutdown and the deregistration do not wait for them.
TEST(BrenlowShutdown, DeregistersWithoutWaitingForJobsThatWindDown) {
  constexpr int kJobs = 200;
  FakeService svc;
  TempDir dir;
  StartFifo started(dir.path() + "/started");
  // The tool carries no environment, so it is not counted among what the daemon left behind (no
  // kill of the daemon's reaches it); the test ends it itself.
  const std::string agent =
      WriteScript(dir.path() + "/held",
                  "#!/bin/sh\n"
                  "if [ \"$1\" = --help ]; then echo 'Usage: agent -p PROMPT'; exit 0; fi\n"
                  "for prompt; do :; done\n"
                  "env -i setsid sleep 120 &\n"
                  "echo \"$prompt $!\" > " +
                      started.path() +
                      "\n"
                      "echo working\n"
                      "exec sleep 300\n");
  Daemon d(svc.base(),
           {"VELMORA_PROVIDERS=claude", "VELMORA_CLAUDE_BIN=" + agent,
            "VELMORA_CODEX_BIN=/bin/false", "VELMORA_CLAUDE_ARGS=-p"},
           {});
  ASSERT_TRUE(svc.Wait("conns"));
  for (int i = 0; i < kJobs; ++i) {
    svc.Cmd(R"("cmd":"job","prompt":"held-)" + std::to_string(i) + "\"");
  }
  const auto lines = started.Read(kJobs);
  std::vector<pid_t> tools;
  for (const auto& l : lines) tools.push_back(std::atoi(l.substr(l.find(' ') + 1).c_str()));
  struct KillTools {
    const std::vector<pid_t>& pids;
    ~KillTools() {
      for (pid_t p : pids) {
        if (p > 0) ::kill(p, SIGKILL);
      }
    }
  } killTools{tools};
  ASSERT_EQ(static_cast<int>(lines.size()), kJobs) << d.Log();
  // Every job has streamed its first piece: each one is inside its read of the agent's output.
  ASSERT_TRUE(svc.Wait("messages", R"("match":{"type":"stream"},"count":200,"timeout_ms":60000)"))
      << d.Log();

  const double signalled =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  d.Signal(SIGTERM);
  ASSERT_TRUE(svc.Wait("requests", R"("path":"deregister","timeout_ms":60000)")) << d.Log();
  double deregistered = 0;
  for (const auto& r : svc.List("requests")) {
    if (Text(r, "url").ends_with("/brenlow/deregister")) deregistered = *r.Get("at")->GetDouble();
  }
  const double took_ms = deregistered - signalled;
  std::printf("signal to deregistration with %d jobs winding down: %.1f ms\n", kJobs, took_ms);
  // The jobs' grace for the held output is 5 s; the target is 100 ms, with room for a loaded
  // machine.
  EXPECT_LT(took_ms, 2500) << d.Log();
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  ExpectOrderlyEnd(d);
}

// A model-menu request whose program never answers and ignores the end of its input, cut short
// by SIGTERM: the daemon ends in order and the program goes with it. Also when a tool that the
// program moved out of its reach (a session of its own, so no kill of ours reaches it) holds the
// program's output open, so that the wind-down of the query is still waiting when the daemon
// ends.
TEST(BrenlowShutdown, SigtermDuringModelsRequest) {
  for (bool escaped_tool : {false, true}) {
    SCOPED_TRACE(escaped_tool ? "escaped tool" : "silent program");
    FakeService svc;
    TempDir dir;
    StartFifo started(dir.path() + "/started");
    // The Claude stand-in answers the help probe without "--acp", so the menu is asked of the
    // program in its stream-JSON mode, where it stays silent. The tool carries no environment,
    // so it is not counted among what the daemon left behind; the test ends it itself.
    const std::string claude = WriteScript(
        dir.path() + "/claude",
        std::string("#!/bin/sh\n"
                    "if [ \"$1\" = --help ]; then echo 'Usage: claude -p PROMPT'; exit 0; fi\n"
                    "trap '' TERM HUP INT\n") +
            (escaped_tool ? "env -i setsid sleep 120 &\n" : "") + "echo \"menu $!\" > " +
            started.path() + "\nexec sleep 300\n");
    Daemon d(svc.base(),
             {"VELMORA_PROVIDERS=claude", "VELMORA_CLAUDE_BIN=" + claude,
              "VELMORA_CODEX_BIN=/bin/false"},
             {});
    ASSERT_TRUE(svc.Wait("conns"));
    svc.Cmd(R"("cmd":"models","provider":"claude")");
    const auto lines = started.Read(1);
    ASSERT_EQ(lines.size(), 1u) << d.Log();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(seconds(30)), 0) << d.Log();
    ExpectOrderlyEnd(d);
    if (escaped_tool) {
      const pid_t tool = std::atoi(lines[0].substr(5).c_str());
      if (tool > 0) ::kill(tool, SIGKILL);
    }
  }
}

// SIGTERM while the update watcher is busy: inside the download of a release that never
// arrives, and inside the smoke test of a downloaded program that never answers. The daemon
// ends in order at once, installs nothing and leaves nothing running.
TEST(BrenlowShutdown, SigtermDuringSelfUpdate) {
  struct Case {
    const char* name;
    bool hang_smoke;  // the published program hangs on "version"
    const char* route;
  };
  for (const Case& c : {Case{"download", false, "/stall"}, Case{"smoke test", true, "/files"}}) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    StartFifo started(bin.path() + "/started");
    const std::string hanging = WriteScript(
        bin.path() + "/velmora", "#!/bin/sh\ntrap '' TERM HUP INT\necho \"smoke $$\" > " +
                                     started.path() + "\nexec sleep 300\n");
    SelfUpdateSetup setup(c.hang_smoke ? hanging : BRENLOW_E2E_V2_BINARY);
    FakeService svc;
    auto env = setup.Env();
    env.push_back("VELMORA_RELEASE_BASE=" + setup.server.https + c.route);
    Daemon d(svc.base(), env, {"-dry-run"}, setup.velmora);
    if (c.hang_smoke) {
      ASSERT_EQ(started.Read(1).size(), 1u) << d.Log();
    } else {
      ASSERT_TRUE(WaitRelease(setup.server, "velmora-cli-2.0.0-linux-amd64.tar.gz")) << d.Log();
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(seconds(30)), 0) << d.Log();
    ExpectOrderlyEnd(d);
    for (const auto& m : d.Messages())
      EXPECT_EQ(m.find("self-update installed"), std::string::npos);
    EXPECT_TRUE(SameFile(setup.velmora, BRENLOW_E2E_V1_BINARY));
  }
}

// The hand-over after a self-update while a job's agent runs (it ignores SIGTERM and its input,
// and a tool of its own holds its output): the new image starts with no process of the old one,
// neither running nor unreaped.
TEST(BrenlowShutdown, HandOverWithJobInFlightLeavesNothingOfTheOldImage) {
  SelfUpdateSetup setup;
  FakeService svc;
  TempDir dir;
  const std::string agent = WriteStubbornAgent(dir.path());
  auto env = setup.Env();
  env.push_back("VELMORA_RELEASE_BASE=" + setup.server.https + "/held");
  env.insert(env.end(), {"VELMORA_PROVIDERS=claude", "VELMORA_CLAUDE_BIN=" + agent,
                         "VELMORA_CODEX_BIN=/bin/false", "VELMORA_CLAUDE_ARGS=-p"});
  Daemon d(svc.base(), env, {}, setup.velmora);
  ASSERT_TRUE(svc.Wait("conns"));
  svc.Cmd(R"("cmd":"job","prompt":"run for ever")");
  const auto pids = ReadPids(svc, dir.path() + "/pids");
  ASSERT_EQ(pids.size(), 2u);
  // Now the release channel answers the check that has been waiting.
  ASSERT_EQ(Get(setup.server.https + "/_open"), 200);
  ASSERT_TRUE(svc.Wait("conns", R"("count":2,"timeout_ms":90000)")) << d.Log();

  EXPECT_TRUE(AllGone(pids)) << "agent " << pids[0] << " or its tool " << pids[1]
                             << " outlived the hand-over";
  std::vector<std::string> children;
  for (pid_t p : ChildrenOf(d.pid())) children.push_back(DescribeProcess(p));
  EXPECT_TRUE(children.empty()) << "the new image inherited " << ::testing::PrintToString(children);
  EXPECT_TRUE(d.Descendants().empty());

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  ExpectOrderlyEnd(d);
}

// Once a self-update has asked for the hand-over, SIGTERM ends the daemon by its default action,
// also while it is still shutting down; a model-menu program that ignores the end of its input
// (it is given a grace to finish) must not outlive it.
TEST(BrenlowShutdown, SigtermDuringHandOverLeavesNoAgentRunning) {
  SelfUpdateSetup setup;
  FakeService svc;
  TempDir dir;
  StartFifo started(dir.path() + "/started");
  const std::string claude =
      WriteScript(dir.path() + "/claude",
                  "#!/bin/sh\n"
                  "if [ \"$1\" = --help ]; then echo 'Usage: claude -p PROMPT'; exit 0; fi\n"
                  "trap '' TERM HUP INT\n"
                  "echo \"menu $$\" > " +
                      started.path() + "\nexec sleep 300\n");
  auto env = setup.Env();
  env.push_back("VELMORA_RELEASE_BASE=" + setup.server.https + "/held");
  env.insert(env.end(), {"VELMORA_PROVIDERS=claude", "VELMORA_CLAUDE_BIN=" + claude,
                         "VELMORA_CODEX_BIN=/bin/false"});
  // The deregistration is held up (for longer than the daemon's own limit), so the hand-over is
  // still under way when the signal comes.
  svc.Cmd(R"("cmd":"rest","path":"deregister","status":200,"body":"{}","hold":true)");
  env.push_back("BRENLOW_TEST_DEREGISTER_TIMEOUT=120s");
  Daemon d(svc.base(), env, {}, setup.velmora);
  ASSERT_TRUE(svc.Wait("conns"));
  svc.Cmd(R"("cmd":"models","provider":"claude")");
  ASSERT_EQ(started.Read(1).size(), 1u) << d.Log();
  ASSERT_EQ(Get(setup.server.https + "/_open"), 200);
  ASSERT_GE(d.WaitLine("shutdown complete; handing over to the updated binary"), 0);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 128 + SIGTERM) << d.Log();
  EXPECT_EQ(CountRequests(svc, "register"), 1);
}

}  // namespace
}  // namespace brenlow
