#include "internal/claudecli/claudecli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/files.h"
#include "internal/testsupport/process.h"

namespace brenlow::claudecli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFake = std::string(BRENLOW_TESTDATA) + "/claudecli/fake_claude";

TEST(ParseLineTest, SkipsEverythingButOurControlResponse) {
  const char* skipped[] = {
      "",
      "not json",
      "[1,2]",
      "null",
      R"({"type":"system","subtype":"init"})",
      R"({"type":"control_response","response":{"subtype":"success","request_id":"other",)"
      R"("response":{"models":[{"value":"opus"}]}}})",
      R"({"type":"control_request","response":{"subtype":"success",)"
      R"("request_id":"velmora_list_models","response":{"models":[{"value":"opus"}]}}})",
      // Members of another JSON type spoil the whole line.
      R"({"type":"control_response","response":{"subtype":1,"request_id":"velmora_list_models"}})",
      R"({"type":"control_response","response":"x"})",
      R"({"type":"control_response","response":{"subtype":"success",)"
      R"("request_id":"velmora_list_models","response":{"models":{"value":"opus"}}}})",
      R"({"type":"control_response","response":{"subtype":"success",)"
      R"("request_id":"velmora_list_models","response":{"models":[{"value":7}]}}})",
      // Exact comparisons of the values.
      R"({"type":"Control_Response","response":{"subtype":"success",)"
      R"("request_id":"velmora_list_models","response":{"models":[{"value":"opus"}]}}})",
  };
  for (const char* line : skipped) EXPECT_FALSE(parseLine(line).has_value()) << line;
}

TEST(ParseLineTest, Models) {
  // Member names match ignoring case when no exact match exists; unknown members are ignored.
  auto ans = parseLine(
      R"({"TYPE":"control_response","Response":{"subtype":"success","request_id":)"
      R"("velmora_list_models","error":"ignored","response":{"models":[{"value":"opus",)"
      R"("displayname":"Opus","description":"big","resolvedModel":"claude-opus-4-1","x":1},)"
      R"(null,{"value":"haiku"}]}}})");
  ASSERT_TRUE(ans.has_value());
  EXPECT_FALSE(ans->err);
  EXPECT_EQ(ans->models, (std::vector<Model>{{"opus", "Opus", "big", "claude-opus-4-1"},
                                             {"", "", "", ""},
                                             {"haiku", "", "", ""}}));
}

TEST(ParseLineTest, Errors) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"type":"control_response","response":{"subtype":"error","error":"busy",)"
       R"("request_id":"velmora_list_models"}})",
       "busy"},
      {R"({"type":"control_response","response":{"subtype":"error",)"
       R"("request_id":"velmora_list_models"}})",
       "control_response subtype error"},
      {R"({"type":"control_response","response":{"request_id":"velmora_list_models"}})",
       "control_response subtype "},
      {R"({"type":"control_response","response":{"subtype":"success",)"
       R"("request_id":"velmora_list_models","response":{"models":[]}}})",
       "initialize response carries no models"},
      {R"({"type":"control_response","response":{"subtype":"success",)"
       R"("request_id":"velmora_list_models","error":"x"}})",
       "initialize response carries no models"},
  };
  for (const auto& c : cases) {
    auto ans = parseLine(c.line);
    ASSERT_TRUE(ans.has_value()) << c.line;
    EXPECT_TRUE(ans->models.empty());
    EXPECT_EQ(ans->err.Message(), c.want);
  }
}

TEST(CappedBufferTest, KeepsTheFirstBytesAndReportsEverythingWritten) {
  cappedBuffer b(8);
  EXPECT_EQ(b.Write("hello"), 5u);
  EXPECT_EQ(b.Write("world!"), 6u);
  EXPECT_EQ(b.Write("more"), 4u);
  EXPECT_EQ(b.String(), "hellowor");
}

// Runs queries against the fake program and waits for their wind-down before the test ends.
class ListModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_CLAUDE_PIDFILE", (dir_ + "/pid").c_str(), 1);
    ::setenv("FAKE_CLAUDE_DONEFILE", (dir_ + "/done").c_str(), 1);
    ::setenv("FAKE_CLAUDE_CHILDFILE", (dir_ + "/child").c_str(), 1);
  }
  void TearDown() override {
    for (auto& e : reaped_) EXPECT_TRUE(e->WaitFor(30s)) << "wind-down did not finish";
    ::unsetenv("FAKE_CLAUDE_MODE");
    ::unsetenv("FAKE_CLAUDE_AFTER_BYTES");
    ::unsetenv("FAKE_CLAUDE_PIDFILE");
    ::unsetenv("FAKE_CLAUDE_DONEFILE");
    ::unsetenv("FAKE_CLAUDE_CHILDFILE");
  }

  base::Result<std::vector<Model>> List(const std::string& mode, ListOptions opts = {},
                                        const base::Context& ctx = base::Context::Background()) {
    ::setenv("FAKE_CLAUDE_MODE", mode.c_str(), 1);
    auto ev = std::make_shared<base::Event>();
    reaped_.push_back(ev);
    opts.on_reaped = [ev] { ev->Set(); };
    return ListModels(ctx, kFake, opts);
  }
  // Waits for the wind-down of the last query.
  bool Reaped(base::Duration within) { return reaped_.back()->WaitFor(within); }
  bool FinishedByItself() const { return fs::exists(dir_ + "/done"); }
  pid_t ChildPid() const {
    std::ifstream in(dir_ + "/pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // The pid of the tool the fake left behind, once it has written it.
  pid_t ToolPid() const {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(dir_ + "/child");
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::vector<std::shared_ptr<base::Event>> reaped_;
};

TEST_F(ListModelsTest, AnswerAfterOtherLines) {
  auto res = List("answer");
  ASSERT_TRUE(res.ok()) << res.err.Message();
  EXPECT_EQ(res.value, (std::vector<Model>{{"default", "Default (recommended)", "d", ""},
                                           {"opus", "Opus", "", "claude-opus-4-1"},
                                           {"haiku", "", "", ""}}));
  // Closing its input lets the program finish by itself, well within the grace.
  EXPECT_TRUE(Reaped(20s));
  EXPECT_TRUE(FinishedByItself());
}

TEST_F(ListModelsTest, OutputAfterTheAnswerIsDrainedEvenInOverlongLines) {
  ::setenv("FAKE_CLAUDE_AFTER_BYTES", std::to_string(12 << 20).c_str(), 1);
  auto res = List("answer", {.exit_grace = 20s});
  ASSERT_TRUE(res.ok()) << res.err.Message();
  EXPECT_EQ(res.value.size(), 3u);
  EXPECT_TRUE(Reaped(20s));
  EXPECT_TRUE(FinishedByItself());
}

TEST_F(ListModelsTest, Failures) {
  struct Case {
    std::string mode, want;
  } cases[] = {
      {"busy", "claude " + kFake + ": initialize: busy"},
      {"no_error_text", "claude " + kFake + ": initialize: control_response subtype overloaded"},
      {"empty", "claude " + kFake + ": initialize: initialize response carries no models"},
      {"silent_exit", "claude " + kFake + ": exited without answering initialize: no output"},
      {"stderr_exit", "claude " + kFake + ": exited without answering initialize: fatal: not " +
                          "logged in\n" + std::string(4096 - 23, 'e')},
  };
  for (const auto& c : cases) {
    auto res = List(c.mode);
    EXPECT_FALSE(res.ok()) << c.mode;
    EXPECT_EQ(res.err.Message(), c.want) << c.mode;
  }
}

TEST_F(ListModelsTest, AnswerErrorStaysInspectable) {
  auto res = List("busy");
  ASSERT_TRUE(res.err.Unwrap());
  EXPECT_EQ(res.err.Unwrap().Message(), "busy");
}

TEST_F(ListModelsTest, PipeFailuresNameTheStream) {
  if (!testsupport::FdLimit::kUsable) GTEST_SKIP() << "needs the descriptor limit";
  struct Case {
    int free_fds;
    std::string want;
  } cases[] = {
      {5, "claude " + kFake + ": stdin pipe: pipe: too many open files"},
      {7, "claude " + kFake + ": stdout pipe: pipe: too many open files"},
  };
  for (const auto& c : cases) {
    base::Result<std::vector<Model>> res;
    {
      testsupport::FdLimit limit(c.free_fds);
      res = ListModels(base::Context::Background(), kFake);
    }
    EXPECT_EQ(res.err.Message(), c.want) << c.free_fds;
    EXPECT_TRUE(res.err.Unwrap()) << c.free_fds;
  }
}

TEST_F(ListModelsTest, MissingProgram) {
  auto res = ListModels(base::Context::Background(), "/no/such/claude");
  EXPECT_TRUE(res.err.Message().starts_with("claude /no/such/claude: start: "))
      << res.err.Message();
  EXPECT_TRUE(res.err.Unwrap());
}

TEST_F(ListModelsTest, NoAnswerWithinTheLimitThenKilledAfterTheGrace) {
  // The program gets to run before the limit can matter: the query goes on only once it has
  // written its pid, however long a loaded machine takes to start it.
  pid_t started = 0;
  auto running = std::chrono::steady_clock::now();
  const auto waitForProgram = [&](pid_t pid) {
    started = pid;
    for (int i = 0; i < 6000 && ChildPid() != pid; ++i) std::this_thread::sleep_for(10ms);
    running = std::chrono::steady_clock::now();
  };
  auto res =
      List("ignore", {.list_timeout = 2s, .exit_grace = 300ms, .on_started = waitForProgram});
  // The answer comes at the limit, not when the program would end.
  EXPECT_LT(std::chrono::steady_clock::now() - running, 30s);
  ASSERT_GT(started, 0);
  ASSERT_EQ(ChildPid(), started) << "the program did not start";
  EXPECT_EQ(res.err.Message(), "claude " + kFake + ": initialize: context deadline exceeded");
  EXPECT_TRUE(base::Is(res.err, base::DeadlineExceeded));
  // The program ignores the end of its input: only the kill ends it.
  EXPECT_TRUE(Reaped(20s));
  EXPECT_FALSE(FinishedByItself());
  EXPECT_EQ(::kill(started, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Hostile programs: every thread, descriptor and process of the query ends within the grace, and
// a missing answer is reported as soon as the output ends.
TEST_F(ListModelsTest, WindDownIsBoundedWhateverTheProgramDoes) {
  struct Case {
    std::string mode;
    bool ok;
    bool tool;  // leaves a tool outside its group holding a stream
  } cases[] = {
      {"answer_close_run", true, false},
      {"answer_escape", true, true},
      {"escape_stderr_exit", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto before = testsupport::Baseline();
    auto start = std::chrono::steady_clock::now();
    // Well before the limit, which a wait for standard error to end would reach.
    auto res = List(c.mode, {.list_timeout = 60s, .exit_grace = 300ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    if (c.ok) {
      EXPECT_TRUE(res.ok()) << res.err.Message();
    } else {
      EXPECT_EQ(res.err.Message(),
                "claude " + kFake + ": exited without answering initialize: no output");
    }
    pid_t tool = c.tool ? ToolPid() : -1;
    const bool reaped = Reaped(30s);
    EXPECT_TRUE(reaped) << "the wind-down did not end";
    if (tool > 0) ::kill(tool, SIGKILL);
    if (!reaped) {
      ::kill(ChildPid(), SIGKILL);
      ASSERT_TRUE(Reaped(20s));
    }
    EXPECT_TRUE(testsupport::ProcessGone(ChildPid()));
    // No more than before: a wind-down thread of an earlier test may still have been finishing
    // then, after its on_reaped.
    EXPECT_TRUE(testsupport::Eventually([&] {
      testsupport::Resources now;
      return now.fds <= before.fds && now.threads <= before.threads;
    }));
    fs::remove(dir_ + "/child");
    fs::remove(dir_ + "/pid");
  }
}

// The end of the process does not wait out the graces of a wind-down: EndWindDowns kills a
// program that runs on after its answer, gives up output that a tool out of its reach holds
// open, and returns once the wind-down has ended. Here the grace is longer than the whole test
// may take.
TEST_F(ListModelsTest, EndWindDownsCutsTheGracesShort) {
  for (const char* mode : {"answer_close_run", "answer_escape"}) {
    SCOPED_TRACE(mode);
    auto start = std::chrono::steady_clock::now();
    auto res = List(mode, {.list_timeout = 60s, .exit_grace = 600s});
    EXPECT_TRUE(res.ok()) << res.err.Message();
    pid_t tool = std::string(mode) == "answer_escape" ? ToolPid() : -1;
    EXPECT_TRUE(EndWindDowns(20s));
    EXPECT_TRUE(Reaped(0s)) << "EndWindDowns returned before the wind-down had ended";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    const pid_t child = ChildPid();
    EXPECT_GT(child, 0);
    if (child > 0) {
      EXPECT_TRUE(testsupport::ProcessGone(child));
    }
    if (tool > 0) ::kill(tool, SIGKILL);
    fs::remove(dir_ + "/child");
    fs::remove(dir_ + "/pid");
  }
}

TEST_F(ListModelsTest, CallerCancellation) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto res = List("ignore", {.exit_grace = 200ms}, ctx);
  EXPECT_EQ(res.err.Message(), "claude " + kFake + ": initialize: context canceled");
  EXPECT_TRUE(base::Is(res.err, base::Canceled));
}

TEST_F(ListModelsTest, ConcurrentCallsEachStartTheirOwnChild) {
  ::setenv("FAKE_CLAUDE_MODE", "answer", 1);
  ::unsetenv("FAKE_CLAUDE_PIDFILE");
  ::unsetenv("FAKE_CLAUDE_DONEFILE");
  std::vector<std::shared_ptr<base::Event>> events;
  std::vector<base::Result<std::vector<Model>>> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    auto ev = std::make_shared<base::Event>();
    reaped_.push_back(ev);
    threads.emplace_back([&results, i, ev] {
      results[i] = ListModels(base::Context::Background(), kFake,
                              ListOptions{.on_reaped = [ev] { ev->Set(); }});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r.value.size(), 3u);
  }
}

}  // namespace
}  // namespace brenlow::claudecli
