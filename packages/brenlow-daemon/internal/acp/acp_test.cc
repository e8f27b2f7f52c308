/*
 * Tests the agent client end to end against a scripted fake agent. Each test starts a real agent
 * process through runPrompt or listModels and picks the agent's behaviour by scenario name and
 * extra environment entries. It then checks the returned answer or error text, the exact bytes the
 * agent recorded, and that the agent process has ended. The pure helpers pickAllowOnce,
 * ParseModelConfig and anyToString are checked with table cases. Tests that start agents in bulk
 * take a resource baseline first and check ReleasedSince against it at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/acp/client.h"
#include "internal/acp/session.h"
#include "internal/base/json.h"
#include "internal/testsupport/agents.h"
#include "internal/testsupport/files.h"
#include "internal/testsupport/process.h"

namespace brenlow::acp {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ProcessGone;
using testsupport::ReadFile;
using testsupport::ReadPid;
using testsupport::ReleasedSince;
using testsupport::Resources;
using testsupport::TempDir;

// The fake agent script, found under the test-data folder that the build defines; every Agent
// starts this same program with a different scenario argument.
const std::string kAgent = std::string(BRENLOW_TESTDATA) + "/acp/fake_agent.py";

// The opening limit only bounds calls that are meant to succeed: generous, so that a loaded machine
// (sanitizers, two cores) still starts a dozen agents in time.
const Limits kFast{.openSessionTimeout = 10s, .readerDrainGrace = 300ms};

// One fake agent: its scenario, its record of what it received, and extra environment.
struct Agent {
  // Each Agent has its own temporary folder, so the record and pid files of agents running at the
  // same time never collide.
  TempDir dir;
  // Filled by the constructor; a test may still change fields such as Cwd before it starts the
  // call.
  Client client;

  // Extra entries are appended after the fixed FAKE_RECORD, FAKE_PID and fast-path entries.
  explicit Agent(const std::string& scenario, std::vector<std::string> env = {}) {
    client.Bin = kAgent;
    client.Args = {scenario};
    client.Env = {"FAKE_RECORD=" + dir.Sub("record"), "FAKE_PID=" + dir.Sub("pid"),
                  testsupport::FastPath()};
    for (auto& e : env) client.Env.push_back(std::move(e));
  }
  // The lines the client sent to the agent, read back after the call has returned.
  std::string record() const { return ReadFile(dir.Sub("record")); }
  // Read after the call, so that ProcessGone can check the agent no longer runs.
  pid_t pid() const { return ReadPid(dir.Sub("pid")); }
};

using testsupport::Deltas;

// The same exchange runs twice, without and with a model, to show that set_config_option is sent
// only for a non-empty model and that it shifts the id of the prompt request.
TEST(RunPrompt, SendsTheExchangeByteForByteAndCollectsChunks) {
  Resources before = testsupport::Baseline();
  for (bool withModel : {false, true}) {
    SCOPED_TRACE(withModel);
    Agent agent("ok");
    agent.client.Cwd = agent.dir.path();
    Deltas deltas;
    // The prompt holds <, >, &, a quote and a newline, and the model has surrounding spaces, to
    // show escaping and that nothing is trimmed.
    auto r = runPrompt(agent.client, base::Context::Background(), "fix <a> & \"b\"\n",
                       withModel ? " opus " : "", deltas.fn(), kFast);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value, "early Hello");
    // The fake streams three pieces, and the answer is their concatenation: "early " + "Hel" +
    // "lo" gives "early Hello".
    EXPECT_EQ(deltas.all(), (std::vector<std::string>{"early ", "Hel", "lo"}));

    // Requests are numbered from 1 in the order they are sent, and the initialized notification
    // carries no id.
    std::string want =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientCapabilities":{},"clientInfo":{"name":"velmora-brenlow","version":"0.1.0"},"protocolVersion":1}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":")" +
        agent.dir.path() + R"(","mcpServers":[]}})" + "\n";
    // Without a model the prompt is request 3; with one, set_config_option takes id 3 and the
    // prompt moves to 4.
    int next = 3;
    if (withModel) {
      want +=
          R"({"jsonrpc":"2.0","id":3,"method":"session/set_config_option","params":{"configId":"model","sessionId":"sess-1","value":" opus "}})"
          "\n";
      next = 4;
    }
    want +=
        R"({"jsonrpc":"2.0","id":)" + std::to_string(next) +
        R"(,"method":"session/prompt","params":{"prompt":[{"text":"fix \u003ca\u003e \u0026 \"b\"\n","type":"text"}],"sessionId":"sess-1"}})"
        "\n";
    EXPECT_EQ(agent.record(), want);
    // The agent must have ended even on success, because runPrompt calls done() before returning.
    EXPECT_TRUE(ProcessGone(agent.pid()));
  }
  EXPECT_TRUE(ReleasedSince(before));
}

TEST(RunPrompt, ChunksCountByTheirDecodedShape) {
  // A member of the wrong type spoils its update; null counts as absent; member names match in
  // any letter case, the last match winning; lines that are not JSON are passed over.
  Agent agent("shapes");
  Deltas deltas;
  auto r = runPrompt(agent.client, base::Context::Background(), "hi", "", deltas.fn(), kFast);
  ASSERT_FALSE(r.err) << r.err.Message();
  // The answer is exactly the concatenation of the pieces passed to the callback, including the
  // non-ASCII text and the trailing newline.
  EXPECT_EQ(deltas.all(), (std::vector<std::string>{"a", "b", "c", "e", "f", "h\u00e9\n"}));
  EXPECT_EQ(r.value, "abcefh\u00e9\n");
}

// With Cwd left empty, session/new sends "." as its cwd.
TEST(RunPrompt, SessionNewWithoutCwdSendsDot) {
  Agent agent("echo");
  auto r = runPrompt(agent.client, base::Context::Background(), "hi", "", nullptr, kFast);
  ASSERT_FALSE(r.err) << r.err.Message();
  // The echo scenario answers with the prompt text itself.
  EXPECT_EQ(r.value, "hi");
  EXPECT_NE(agent.record().find(R"("params":{"cwd":".","mcpServers":[]})"), std::string::npos);
}

// Every failure is prefixed with the step that failed, and the answer is empty.
TEST(RunPrompt, Failures) {
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> env;
    std::string model;
    std::string want;
  } cases[] = {
      {"exit during initialize", "exit-on-init", {}, "", "acp initialize: agent process exited"},
      {"initialize refused",
       "init-error",
       {},
       "",
       R"(acp initialize: rpc error: {"code": -32000, "message": "boom"})"},
      {"no session id", "ok", {R"(FAKE_NEW_RESULT={})"}, "", "acp session/new: missing sessionId"},
      {"empty session id",
       "ok",
       {R"(FAKE_NEW_RESULT={"sessionId":""})"},
       "",
       "acp session/new: missing sessionId"},
      {"numeric session id",
       "ok",
       {R"(FAKE_NEW_RESULT={"sessionId":5})"},
       "",
       "acp session/new: missing sessionId"},
      {"null session id",
       "ok",
       {R"(FAKE_NEW_RESULT={"sessionId":null})"},
       "",
       "acp session/new: missing sessionId"},
      {"result not an object",
       "ok",
       {R"(FAKE_NEW_RESULT=["s"])"},
       "",
       "acp session/new: missing sessionId"},
      {"model refused",
       "model-error",
       {},
       "opus",
       R"(acp session/set_config_option: rpc error: {"code": -32602, "message": "unknown model"})"},
      {"exit during prompt", "exit-mid-prompt", {}, "", "acp session/prompt: agent process exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(c.scenario, c.env);
    auto r = runPrompt(agent.client, base::Context::Background(), "p", c.model, nullptr, kFast);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(r.value, "");
    // The agent must be gone on failure too, since every error path after a successful start calls
    // done().
    EXPECT_TRUE(ProcessGone(agent.pid()));
  }
}

// Covers the three ways the agent never runs: an empty Bin, a program missing from PATH, and a
// context that is already canceled.
TEST(RunPrompt, NothingStartsWithoutAProgram) {
  Client empty;
  // The public method uses the default Limits; none of these cases waits on them.
  auto r = empty.RunPrompt(base::Context::Background(), "p", "", nullptr);
  EXPECT_EQ(r.err.Message(), "acp: empty binary");

  Client missing{.Bin = "no-such-acp-agent-xyz"};
  r = missing.RunPrompt(base::Context::Background(), "p", "", nullptr);
  EXPECT_EQ(
      r.err.Message(),
      R"(acp: start no-such-acp-agent-xyz: exec: "no-such-acp-agent-xyz": executable file not found in $PATH)");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Agent agent("ok");
  r = agent.client.RunPrompt(ctx, "p", "", nullptr);
  // The cancellation surfaces as a start error, and base::Is still finds Canceled through the
  // "acp: start" wrap.
  EXPECT_EQ(r.err.Message(), "acp: start " + kAgent + ": context canceled");
  EXPECT_TRUE(base::Is(r.err, base::Canceled));
}

// An agent that never answers: the opening limit ends the wait, then the agent, which keeps its
// output open, is killed after the grace.
TEST(RunPrompt, OpeningLimit) {
  Agent agent("silent-linger");
  // The limit leaves the interpreter time to start and record its pid even on a loaded machine.
  Limits limits{.openSessionTimeout = 1500ms, .readerDrainGrace = 200ms};
  // The lower bound checks that the wait lasted at least the 1500ms limit plus the 200ms grace, so
  // the grace is actually served.
  auto t0 = std::chrono::steady_clock::now();
  auto r = runPrompt(agent.client, base::Context::Background(), "p", "", nullptr, limits);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "acp initialize: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.err, base::DeadlineExceeded));
  EXPECT_GE(took, 1700ms);  // limit and grace
  EXPECT_LT(took, 5s);
  // A positive pid shows the agent did start, so the error comes from the opening limit and not
  // from a failed start.
  const pid_t pid = agent.pid();
  ASSERT_GT(pid, 0) << "the fake agent did not start within the opening limit";
  EXPECT_TRUE(ProcessGone(pid));
}

// The fake streams "child:<pid>" for a tool process it spawned. The callback records that pid and
// cancels from the reader thread, which shows that cancelling inside a delta does not deadlock the
// call.
TEST(RunPrompt, CancellationKillsTheAgentAndItsToolsAtOnce) {
  Resources before = testsupport::Baseline();
  Agent agent("grandchild");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<pid_t> tool{0};
  // cancel is captured through the init-capture c, while tool and everything else are captured by
  // reference.
  StreamFunc onDelta = [&, &c = cancel](const std::string& d) {
    if (d.rfind("child:", 0) == 0) {
      // substr(6) skips the six characters of "child:".
      tool = std::stoi(d.substr(6));
      c();
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  auto r = runPrompt(agent.client, ctx, "p", "", onDelta, kFast);
  // Under two seconds means the cancel ends the call at once instead of waiting out the opening
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "acp session/prompt: context canceled");
  EXPECT_TRUE(base::Is(r.err, base::Canceled));
  EXPECT_TRUE(ProcessGone(agent.pid()));
  ASSERT_NE(tool.load(), 0);
  // kill with signal 0 fails once the pid no longer exists; Eventually polls until the tool has
  // been killed too.
  EXPECT_TRUE(Eventually([&] { return ::kill(tool, 0) != 0; }));
  EXPECT_TRUE(ReleasedSince(before));
}

// The agent exits while a tool it left in a session of its own holds its output open: what the
// agent wrote still arrives, and the prompt fails once the grace has passed, with the agent's exit
// in the error, instead of waiting for the tool.
TEST(RunPrompt, AgentThatExitsWhileAToolHoldsItsOutputFailsAfterTheGrace) {
  Agent agent("exit-left-tool");
  Limits limits = kFast;
  // Only outputGrace is shortened, so the test shows that this grace, and not the drain grace,
  // ends the wait.
  limits.outputGrace = 300ms;
  std::atomic<pid_t> tool{0};
  StreamFunc onDelta = [&](const std::string& d) {
    if (d.rfind("child:", 0) == 0) tool = std::stoi(d.substr(6));
  };
  // Bounds the test, should the prompt wait for the tool.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto r = runPrompt(agent.client, ctx, "p", "", onDelta, limits);
  // The agent's exit status is carried into the error.
  EXPECT_EQ(r.err.Message(), "acp session/prompt: agent process exited: exit status 1");
  EXPECT_TRUE(ProcessGone(agent.pid()));
  ASSERT_NE(tool.load(), 0);
  // The tool is killed here by hand; a zero result proves it was still alive after the call
  // returned.
  EXPECT_EQ(::kill(tool, SIGKILL), 0);  // it outlived the agent, holding the output
}

// The fake sends the client a request, uses the params from FAKE_PERMISSION_PARAMS, and returns
// the client's reply as its answer, so r.value is the raw reply line. The record must also contain
// that reply followed by a newline.
TEST(AgentRequests, PermissionAndUnknownMethods) {
  struct Case {
    const char* name;
    std::string scenario, params, wantReply;
  } cases[] = {
      {"allow_once kind wins, trimmed and any case", "permission",
       R"({"options":[{"optionId":"a","kind":"allow_always"},{"optionId":"b","kind":" Allow_Once "}]})",
       R"({"id":"ask-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"b","outcome":"selected"}}})"},
      {"option id allow_once whatever its kind", "permission",
       R"({"options":[{"optionId":"allow_once","kind":"reject_once"}]})",
       R"({"id":"ask-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"allow_once","outcome":"selected"}}})"},
      {"no options", "permission", R"({})",
       R"({"error":{"code":-32603,"message":"no allow_once permission option offered"},"id":"ask-1","jsonrpc":"2.0"})"},
      {"file read", "fs", "",
       R"({"error":{"code":-32601,"message":"method not found: fs/read_text_file"},"id":"ask-1","jsonrpc":"2.0"})"},
  };
  // In the first case allow_always comes first, yet " Allow_Once " wins after trimming and case
  // folding. A missing option gives -32603, and fs/read_text_file gives -32601.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(c.scenario, {"FAKE_PERMISSION_PARAMS=" + c.params});
    auto r = runPrompt(agent.client, base::Context::Background(), "p", "", nullptr, kFast);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value, c.wantReply);
    EXPECT_NE(agent.record().find(c.wantReply + "\n"), std::string::npos);
  }
}

// Empty text, null and non-array options each give the empty id. An option with an empty id is
// passed over, so the uppercase ALLOW_ONCE kind picks "z". A wrong-typed optionId or kind spoils
// only its own option. An id of "Allow_Once" does not count, because the id match is exact.
TEST(PickAllowOnce, Choices) {
  struct Case {
    std::string params, want;
  } cases[] = {
      {"", ""},
      {"null", ""},
      {R"({"options":5})", ""},
      {R"({"options":[{"optionId":"x","kind":"allow_always"},{"optionId":"y","kind":"reject_once"}]})",
       ""},
      {R"({"options":[{"optionId":"","kind":"allow_once"},{"optionId":"z","kind":"ALLOW_ONCE"}]})",
       "z"},
      // A member of the wrong type spoils only its own option.
      {R"({"options":[{"optionId":7,"kind":"allow_once"},{"optionId":"allow_once","kind":1}]})",
       "allow_once"},
      {R"({"options":[{"optionId":"Allow_Once","kind":"other"}]})", ""},
      {R"({"OPTIONS":[{"OptionID":"c","KIND":"allow_once"}]})", "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pickAllowOnce(c.params), c.want) << c.params;
  }
}

// The "mode" element is passed over, and configId "Model" matches in any case. {"id":"opus"} falls
// back to its id for both value and name, and the entry with an empty value and an empty id is
// dropped.
TEST(ListModels, ReadsTheMenuOfSessionNew) {
  Agent agent(
      "ok",
      {R"(FAKE_NEW_RESULT={"sessionId":"s","configOptions":[{"id":"mode","currentValue":"x","options":[{"value":"m"}]},{"configId":"Model","currentValue":"sonnet","options":[{"value":"sonnet","name":"Sonnet"},{"id":"opus"},{"value":"","id":""}]}]})"});
  auto r = listModels(agent.client, base::Context::Background(), kFast);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value, (ModelsResult{"sonnet", {{"sonnet", "Sonnet"}, {"opus", "opus"}}}));
  EXPECT_TRUE(ProcessGone(agent.pid()));

  // A failing listModels returns the initialize error unchanged.
  Agent broken("init-error");
  auto failed = listModels(broken.client, base::Context::Background(), kFast);
  EXPECT_EQ(failed.err.Message(),
            R"(acp initialize: rpc error: {"code": -32000, "message": "boom"})");
}

// The first matching element decides even when a later one also matches. An element with a
// wrong-typed member is skipped as a whole. A current value of true reads as "true". An object
// value becomes compact JSON with sorted keys, so 2.50 turns into 2.5 and "<" is escaped.
TEST(ParseModelConfig, Menus) {
  struct Case {
    const char* name;
    std::string raw;
    ModelsResult want;
  } cases[] = {
      {"empty", "", {}},
      {"not json", "{", {}},
      {"options not a list", R"({"configOptions":{}})", {}},
      {"no model option", R"({"configOptions":[{"id":"mode","options":[{"value":"a"}]}]})", {}},
      {"category model, first one decides",
       R"({"configOptions":[{"id":"x","category":"MODEL","currentValue":"a","options":[{"value":"a"},{"value":"a","name":"A"}]},{"id":"model","options":[{"value":"b"}]}]})",
       {"a", {{"a", "a"}, {"a", "A"}}}},
      {"broken element skipped",
       R"({"configOptions":[{"id":"model","options":[{"value":3}]},{"id":"model","currentValue":true,"options":[{"value":"b"}]}]})",
       {"true", {{"b", "b"}}}},
      // A current value that does not read as a plain JSON value spoils its element.
      {"number beyond the double range skipped",
       R"({"configOptions":[{"id":"model","currentValue":1e400,"options":[{"value":"a"}]},{"id":"model","currentValue":{"n":[1e400]},"options":[{"value":"c"}]},{"id":"model","currentValue":{"b":[2.50],"a":"\u003c"},"options":[{"value":"b"}]}]})",
       {R"({"a":"\u003c","b":[2.5]})", {{"b", "b"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseModelConfig(c.raw), c.want) << c.name;
  }
}

// Numbers use the shortest general form with an exponent for large or small values: 1000000 gives
// 1e+06 and 0.000015 gives 1.5e-05, while 123456 and 0.0001 stay plain. A repeated key keeps its
// last value, so "b" ends as 2.
TEST(AnyToString, Values) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"null", ""},
      {R"("sonnet")", "sonnet"},
      {"3", "3"},
      {"1.5", "1.5"},
      {"true", "true"},
      {"false", "false"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"0.0001", "0.0001"},
      {"0.000015", "1.5e-05"},
      {"-2", "-2"},
      {R"({"b": 1e6, "a":[1, "<"], "b": 2})", R"({"a":[1,"\u003c"],"b":2})"},
      {"[1e21]", "[1e+21]"},
  };
  for (const Case& c : cases) {
    auto v = base::json::Parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(anyToString(&v.value), c.want) << c.json;
  }
  // A null pointer, like a JSON null, gives the empty text.
  EXPECT_EQ(anyToString(nullptr), "");
}

// Each call has its own agent; many at once must neither mix answers nor race (run under
// ThreadSanitizer too).
TEST(RunPrompt, ManyAtOnce) {
  Resources before = testsupport::Baseline();
  constexpr int kCalls = 12;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the results are read only after every join, so the
  // vectors need no lock.
  std::vector<std::string> answers(kCalls);
  std::vector<std::string> errors(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      Agent agent("echo");
      auto r = runPrompt(agent.client, base::Context::Background(), "prompt " + std::to_string(i),
                         "", nullptr, kFast);
      answers[i] = r.value;
      errors[i] = r.err.Message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(answers[i], "prompt " + std::to_string(i));
  }
  EXPECT_TRUE(ReleasedSince(before));
}

}  // namespace
}  // namespace brenlow::acp
