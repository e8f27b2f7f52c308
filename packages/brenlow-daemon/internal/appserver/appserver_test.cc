/*
 * Tests the client that drives an app-server child through JSON-RPC lines on its input and output.
 * The child is a scripted fake that picks its behavior from a scenario name and FAKE_* variables.
 * The fake records every line it receives and its process id in files under the Server's own
 * folder. Tests can therefore compare the exact bytes sent and check the child is gone afterwards.
 * Cases cover the handshake, thread and turn results, approval replies, child exits, cancellation,
 * idle limits, error output, model menus and concurrent calls. Baseline and ReleasedSince check
 * that resources are released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/appserver/client.h"
#include "internal/appserver/conn.h"
#include "internal/testsupport/agents.h"
#include "internal/testsupport/files.h"
#include "internal/testsupport/process.h"

namespace brenlow::appserver {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ProcessGone;
using testsupport::ReadFile;
using testsupport::ReadPid;
using testsupport::ReleasedSince;
using testsupport::Resources;
using testsupport::TempDir;

const std::string kServer = std::string(BRENLOW_TESTDATA) + "/appserver/fake_appserver.py";

// A short handshake limit makes a broken fake fail fast. The 10 min idle limit is out of reach, so
// only tests that pass their own limits hit it.
const Limits kFast{
    .handshakeTimeout = 3s, .turnIdleTimeout = 10min, .turnTick = 30s, .readerDrainGrace = 300ms};

// One fake app-server with its record, and the error output it passed on.
struct Server {
  // Holds this server's record and pid files, so Servers running at once never share them.
  TempDir dir;
  Client client;
  std::mutex mu;
  std::string errOut;

  explicit Server(const std::string& scenario, std::vector<std::string> env = {}) {
    client.Bin = kServer;
    client.Args = {scenario};
    client.AutoApprove = true;
    client.Env = {"FAKE_RECORD=" + dir.Sub("record"), "FAKE_PID=" + dir.Sub("pid"),
                  testsupport::FastPath()};
    for (auto& e : env) client.Env.push_back(std::move(e));
  }
  // Appends are made under mu; anything reading errOut takes the same lock.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view p) {
      std::lock_guard<std::mutex> lock(mu);
      errOut.append(p);
    };
  }
  std::string record() const { return ReadFile(dir.Sub("record")); }
  pid_t pid() const { return ReadPid(dir.Sub("pid")); }

  base::Result<std::string> run(const std::string& prompt, const std::string& model = "",
                                const StreamFunc& onDelta = nullptr,
                                const base::Context& ctx = base::Context::Background(),
                                const Limits& limits = kFast) {
    // Every call gets the Server's sink, so the child's error output ends up in errOut.
    return runPrompt(client, ctx, prompt, model, onDelta, limits, sink());
  }
};

using testsupport::Deltas;

TEST(RunPrompt, SendsSortedMapsByteForByte) {
  Resources before = testsupport::Baseline();
  struct Case {
    const char* name;
    bool optional;
    std::string model;
    std::string threadParams;
  } cases[] = {
      {"all members", true, " gpt 5 ",
       R"({"approvalPolicy":"never","cwd":"CWD","ephemeral":true,"model":" gpt 5 ","sandbox":"workspace-write"})"},
      {"only ephemeral", false, "", R"({"ephemeral":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(
        "complete",
        {R"(FAKE_COMPLETED={"turn":{"status":"completed","items":[{"type":"agentMessage","text":"A"},{"type":"reasoning","text":"R"},{"type":"agentMessage","text":""},{"type":"agentMessage","text":"B"}]}})"});
    if (c.optional) {
      server.client.Cwd = server.dir.path();
      server.client.Sandbox = "workspace-write";
      server.client.ApprovalPolicy = "never";
    }
    Deltas deltas;
    auto r = server.run("a <b> & c", c.model, deltas.fn());
    ASSERT_FALSE(r.err) << r.err.Message();
    // "A" and "B" are joined by a newline.
    EXPECT_EQ(r.value, "A\nB");
    EXPECT_EQ(deltas.all(), (std::vector<std::string>{"Hel", "lo"}));
    std::string threadParams = c.threadParams;
    // The fake's folder is known only at run time, so the CWD placeholder is filled in before
    // comparing.
    if (auto at = threadParams.find("CWD"); at != std::string::npos) {
      threadParams.replace(at, 3, server.dir.path());
    }
    EXPECT_EQ(
        server.record(),
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"velmora-brenlow","version":"0.1.0"}}})"
        "\n"
        R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":)" +
            threadParams + "}\n" +
            R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"input":[{"text":"a \u003cb\u003e \u0026 c","type":"text"}],"threadId":"th-1"}})"
            "\n");
    EXPECT_TRUE(ProcessGone(server.pid()));
  }
  EXPECT_TRUE(ReleasedSince(before));
}

// The text comes from the completed turn's non-empty agent messages, or falls back to the streamed
// deltas ("Hello") when there are none. A failed turn keeps that text but returns an error
// carrying the error message, or a fixed default when the message is empty or absent. Interrupted
// is an error. An unknown status and members of the wrong type are not.
TEST(RunPrompt, TurnOutcomes) {
  struct Case {
    const char* name;
    std::string scenario, completed, wantText, wantErr;
  } cases[] = {
      {"no agent message: the deltas", "complete",
       R"({"turn":{"status":"completed","items":[{"type":"reasoning","text":"R"}]}})", "Hello", ""},
      {"failed without error object", "complete", R"({"turn":{"status":"failed"}})", "Hello",
       "codex turn failed: codex turn failed"},
      {"failed with empty message", "complete",
       R"({"turn":{"status":"failed","error":{"message":""}}})", "Hello",
       "codex turn failed: codex turn failed"},
      {"failed with message", "complete",
       R"({"turn":{"status":"failed","error":{"message":"quota"},"items":[{"type":"agentMessage","text":"T"}]}})",
       "T", "codex turn failed: quota"},
      {"interrupted", "complete", R"({"turn":{"status":"interrupted"}})", "Hello",
       "codex turn interrupted"},
      {"other status", "complete", R"({"turn":{"status":"weird"}})", "Hello", ""},
      {"members of other types count as absent", "complete",
       R"({"turn":{"status":5,"error":"x","items":[{"type":"agentMessage","text":"K"}]}})", "K",
       ""},
      {"no params", "complete", "-", "Hello", ""},
      {"params not an object", "complete", "[1]", "Hello", ""},
      {"completed before the reply", "complete-first", R"({"turn":{"status":"completed"}})",
       "early", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.scenario, {"FAKE_COMPLETED=" + c.completed});
    auto r = server.run("p");
    EXPECT_EQ(r.value, c.wantText);
    EXPECT_EQ(r.err.Message(), c.wantErr);
  }
}

// Answers depend on AutoApprove: the first two kinds get approved or denied, the next two accept
// or decline. Permissions and user input get empty objects, and an unknown method gets error
// -32601. Each reply echoes the request's id, string ids included.
TEST(RunPrompt, AnswersApprovalRequests) {
  for (bool autoApprove : {true, false}) {
    SCOPED_TRACE(autoApprove);
    Server server("approvals");
    server.client.AutoApprove = autoApprove;
    auto r = server.run("p");
    ASSERT_FALSE(r.err) << r.err.Message();
    const std::string yes = autoApprove ? "approved" : "denied";
    const std::string accept = autoApprove ? "accept" : "decline";
    std::string rec = server.record();
    // Replies are everything the client sent after the turn/start line.
    std::string replies = rec.substr(rec.find("\n", rec.find("turn/start")) + 1);
    EXPECT_EQ(
        replies,
        R"({"id":1,"jsonrpc":"2.0","result":{"decision":")" + yes + R"("}})" + "\n" +
            R"({"id":2,"jsonrpc":"2.0","result":{"decision":")" + yes + R"("}})" + "\n" +
            R"({"id":3,"jsonrpc":"2.0","result":{"decision":")" + accept + R"("}})" + "\n" +
            R"({"id":4,"jsonrpc":"2.0","result":{"decision":")" + accept + R"("}})" + "\n" +
            R"({"id":5,"jsonrpc":"2.0","result":{"permissions":{}}})"
            "\n"
            R"({"id":"u-1","jsonrpc":"2.0","result":{"answers":{}}})"
            "\n"
            R"({"error":{"code":-32601,"message":"method not found: item/unknown/thing"},"id":7,"jsonrpc":"2.0"})"
            "\n");
  }
}

// When the child exits, the error quotes the last non-blank line of its error output, or says
// there was none. Text streamed before the exit is kept. A single output line over 10 MiB also
// ends the turn with that quote.
TEST(RunPrompt, ChildDeathQuotesItsLastErrorLine) {
  struct Case {
    const char* name;
    std::string scenario, wantText, wantErr;
  } cases[] = {
      {"during initialize", "exit-on-init", "",
       "codex initialize: codex app-server exited during initialize: fatal: bad config"},
      {"during initialize, silently", "quiet-exit", "",
       "codex initialize: codex app-server exited during initialize without output"},
      {"during the turn", "exit-mid-turn", "partial",
       "codex app-server exited during turn: panic: oops"},
      {"line over 10 MiB", "long-line", "", "codex app-server exited during turn: too much"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.scenario);
    auto r = server.run("p");
    EXPECT_EQ(r.value, c.wantText);
    EXPECT_EQ(r.err.Message(), c.wantErr);
    EXPECT_TRUE(ProcessGone(server.pid()));
  }
}

// The app-server exits during the turn while a tool it left in a session of its own holds its
// output open: the turn fails once the grace has passed, with the exit in the error, instead of
// waiting for the idle limit.
TEST(RunPrompt, ServerThatExitsWhileAToolHoldsItsOutputFailsAfterTheGrace) {
  TempDir dir;
  Server server("exit-left-tool", {"FAKE_CHILD_PID=" + dir.Sub("child")});
  Limits limits = kFast;
  // After the server exits, its output is awaited at most 300 ms, even while the tool still holds
  // it open.
  limits.outputGrace = 300ms;
  // Bounds the test, should the turn wait for the tool.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto r = server.run("p", "", nullptr, ctx, limits);
  EXPECT_EQ(r.value, "partial");
  // The exit status follows the quoted line, showing the process was reaped before the turn
  // returned.
  EXPECT_EQ(r.err.Message(), "codex app-server exited during turn: panic: oops: exit status 3");
  EXPECT_TRUE(ProcessGone(server.pid()));
  const pid_t tool = ReadPid(dir.Sub("child"));
  ASSERT_GT(tool, 0);
  // A successful kill proves the tool was still alive, so the turn did not wait for it. It also
  // ends the tool.
  EXPECT_EQ(::kill(tool, SIGKILL), 0);  // it outlived the server, holding the output
}

// A missing, empty or null id gives "missing thread id". A wrong type gives a decode error naming
// the field. The "Thread"/"ID" case shows keys match regardless of case. In every case no
// turn/start is sent.
TEST(RunPrompt, ThreadStartFailures) {
  struct Case {
    std::string result, want;
  } cases[] = {
      {R"({"thread":{}})", "codex thread/start: missing thread id"},
      {R"({"thread":{"id":""}})", "codex thread/start: missing thread id"},
      {R"(null)", "codex thread/start: missing thread id"},
      {R"({"thread":{"id":5}})",
       "codex thread/start: decode result: json: cannot unmarshal number into field thread.id of "
       "type string"},
      {R"({"thread":[]})",
       "codex thread/start: decode result: json: cannot unmarshal array into field thread of type "
       "object"},
      {R"([{"thread":{"id":"t"}}])",
       "codex thread/start: decode result: json: cannot unmarshal array into value of type "
       "object"},
      {R"("thread")",
       "codex thread/start: decode result: json: cannot unmarshal string into value of type "
       "object"},
      {R"({"Thread":{"ID":false}})",
       "codex thread/start: decode result: json: cannot unmarshal bool into field thread.id of "
       "type string"},
      {R"({"thread":"t"})",
       "codex thread/start: decode result: json: cannot unmarshal string into field thread of "
       "type object"},
      {R"({"thread":null})", "codex thread/start: missing thread id"},
      {R"({"thread":{"id":null}})", "codex thread/start: missing thread id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    Server server("complete", {"FAKE_THREAD_RESULT=" + c.result});
    auto r = server.run("p");
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(server.record().find("turn/start"), std::string::npos);
  }
}

TEST(RunPrompt, NothingStartsWithoutAProgram) {
  Client empty;
  // An empty Bin fails before anything starts.
  EXPECT_EQ(empty.RunPrompt(base::Context::Background(), "p", "", nullptr).err.Message(),
            "codex app-server: empty binary");
  // An unknown program fails the PATH search, and the start error is quoted.
  Client missing{.Bin = "no-such-codex-xyz"};
  EXPECT_EQ(
      missing.ListModels(base::Context::Background()).err.Message(),
      R"(codex app-server: start no-such-codex-xyz: exec: "no-such-codex-xyz": executable file not found in $PATH)");
}

// The turn is interrupted only when its id is known; the call returns at once either way.
TEST(Turn, CancellationWritesInterruptWhenTheTurnIsNamed) {
  struct Case {
    const char* name;
    std::string turnResult;
    bool wantInterrupt;
  } cases[] = {
      {"named turn", R"({"turn":{"id":"tu-1"}})", true},
      {"unnamed turn", R"({"turn":{}})", false},
      {"unreadable result", R"({"turn":7})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server("hang", {"FAKE_TURN_RESULT=" + c.turnResult});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The reply to "turn/start" is read before this delta, so the turn's id is known by now.
    StreamFunc onDelta = [&c = cancel](const std::string&) { c(); };
    // The child is bound to the dial's context: only the turn's context ends here, so the
    // server lives on to record what it receives.
    auto dialed = dial(server.client, base::Context::Background(), onDelta, kFast, server.sink());
    ASSERT_FALSE(dialed.err) << dialed.err.Message();
    conn& cn = *dialed.value;
    auto thread = cn.startThread(base::Context::Background(), "", kFast);
    ASSERT_FALSE(thread.err) << thread.err.Message();
    // Ends with Canceled and the text streamed so far. The interrupt takes id 4, after initialize,
    // thread/start and turn/start.
    auto r = cn.runTurn(ctx, thread.value, "p", kFast);
    EXPECT_EQ(r.err, base::Canceled) << r.err.Message();
    EXPECT_EQ(r.value, "so far");
    cn.close();
    std::string rec = server.record();
    const std::string interrupt =
        R"({"id":4,"jsonrpc":"2.0","method":"turn/interrupt","params":{"threadId":"th-1","turnId":"tu-1"}})"
        "\n";
    if (c.wantInterrupt) {
      // The interrupt must be the last line the server received.
      EXPECT_EQ(rec.substr(rec.size() - interrupt.size()), interrupt);
    } else {
      EXPECT_EQ(rec.find("turn/interrupt"), std::string::npos);
    }
  }
}

// Unlike the dial above, here the child is bound to the cancelled context. runPrompt returns
// within 2 s and the process is gone.
TEST(RunPrompt, CancellationKillsTheServerAtOnce) {
  Resources before = testsupport::Baseline();
  Server server("hang");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StreamFunc onDelta = [&c = cancel](const std::string&) { c(); };
  auto t0 = std::chrono::steady_clock::now();
  auto r = server.run("p", "", onDelta, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(r.err, base::Canceled) << r.err.Message();
  EXPECT_EQ(r.value, "so far");
  EXPECT_TRUE(ProcessGone(server.pid()));
  EXPECT_TRUE(ReleasedSince(before));
}

TEST(Turn, IdleLimit) {
  const Limits limits{.handshakeTimeout = 3s,
                      .turnIdleTimeout = 600ms,
                      .turnTick = 100ms,
                      .readerDrainGrace = 300ms};
  {
    SCOPED_TRACE("silent server");
    Server server("hang");
    auto t0 = std::chrono::steady_clock::now();
    auto r = server.run("p", "", nullptr, base::Context::Background(), limits);
    auto took = std::chrono::steady_clock::now() - t0;
    // 600 ms of silence ends the turn with this error and keeps the text so far. With a 100 ms
    // tick, the bounds show the limit is checked often, well before 3 s.
    EXPECT_EQ(r.err.Message(), "codex turn produced no output for 600ms");
    EXPECT_EQ(r.value, "so far");
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 3s);
  }
  {
    SCOPED_TRACE("empty lines keep the turn alive");
    Server server(
        "pings",
        {"FAKE_PING=0.15", "FAKE_PINGS_FOR=1.5",
         R"(FAKE_COMPLETED={"turn":{"status":"completed","items":[{"type":"agentMessage","text":"done"}]}})"});
    auto r = server.run("p", "", nullptr, base::Context::Background(), limits);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value, "done");
  }
}

TEST(RunPrompt, ErrorOutputIsPassedOnAndItsTailKept) {
  Server server("stderr-flood", {"FAKE_STDERR_BYTES=200000"});
  auto r = server.run("p");
  ASSERT_FALSE(r.err) << r.err.Message();
  std::lock_guard<std::mutex> lock(server.mu);
  // All 200000 bytes reach the sink, not just the kept tail.
  EXPECT_EQ(server.errOut, std::string(200000, 'e'));
}

TEST(ListModels, Menus) {
  struct Case {
    const char* name;
    std::string scenario, models;
    ModelsResult want;
    std::string wantErr;
  } cases[] = {
      {"entries",
       "complete",
       R"({"data":[{"id":"","model":"m1"},{"id":"a","displayName":"A","isDefault":true},{"id":"b","isDefault":true},{"model":""}]})",
       {"a", {{"m1", "m1"}, {"a", "A"}, {"b", "b"}}},
       ""},
      {"unreadable", "complete", R"({"data":5})", {}, ""},
      {"refused",
       "models-error",
       "{}",
       {},
       R"(codex model/list: rpc error: {"code": -32000, "message": "no models"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.scenario, {"FAKE_MODELS=" + c.models});
    auto r = listModels(server.client, base::Context::Background(), kFast, server.sink());
    EXPECT_EQ(r.err.Message(), c.wantErr);
    EXPECT_EQ(r.value, c.want);
    // After initialize, the client sends model/list and nothing else: no thread, no turn.
    EXPECT_EQ(server.record().substr(server.record().find('\n') + 1),
              R"({"id":2,"jsonrpc":"2.0","method":"model/list","params":{}})"
              "\n");
    EXPECT_TRUE(ProcessGone(server.pid()));
  }
}

TEST(ParseModelList, Menus) {
  struct Case {
    std::string raw;
    ModelsResult want;
  } cases[] = {
      {"", {}},
      {"null", {}},
      {R"({"data":null})", {}},
      {R"({"data":[{"id":"x","isDefault":"yes"}]})", {}},  // one bad member spoils all
      {R"({"data":[{"id":"x"},7]})", {}},
      {R"({"data":[null,{"ID":"y","DisplayName":"Y"},{"id":"y"}]})",
       {"", {{"y", "Y"}, {"y", "y"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseModelList(c.raw), c.want) << c.raw;
  }
}

TEST(LastLine, Lines) {
  const std::string long400(400, 'x');
  struct Case {
    std::string text, want;
  } cases[] = {
      {"first\n  second \n\n   \n", "second"},
      {long400, std::string(300, 'x') + "\u2026"},
      {" \n\t\n", ""},
      {"", ""},
      {"only", "only"},
      {"a\r\nb\r\n", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lastLine(c.text), c.want) << c.text;
  }
}

TEST(TailWriter, KeepsTheLastBytesAndPassesAllOn) {
  std::string passed;
  tailWriter w(stderrTailBytes, [&](std::string_view p) { passed.append(p); });
  std::string all;
  // 50 × 100 = 5000 bytes pass through unchanged; the tail keeps the last 4096 of them.
  for (int i = 0; i < 50; ++i) {
    std::string chunk(100, static_cast<char>('a' + i % 26));
    all += chunk;
    EXPECT_EQ(w.Write(chunk), chunk.size());
  }
  EXPECT_EQ(passed, all);
  EXPECT_EQ(w.Tail(), all.substr(all.size() - 4096));
  // With no sink, a 4-byte writer fed 6 bytes keeps "cdef" and still reports all 6 as written.
  tailWriter none(4);
  EXPECT_EQ(none.Write("abcdef"), 6u);
  EXPECT_EQ(none.Tail(), "cdef");
}

// Each call has its own child; many at once must neither mix answers nor race.
TEST(RunPrompt, ManyAtOnce) {
  Resources before = testsupport::Baseline();
  constexpr int kCalls = 12;
  std::vector<std::thread> threads;
  std::vector<std::string> answers(kCalls), errors(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // Each thread owns its Server and writes only its own slots, so the result vectors need no
    // lock.
    threads.emplace_back([&, i] {
      const std::string text = "answer " + std::to_string(i);
      Server server(
          "complete",
          {R"(FAKE_COMPLETED={"turn":{"status":"completed","items":[{"type":"agentMessage","text":")" +
           text + R"("}]}})"});
      auto r = server.run("p");
      answers[i] = r.value;
      errors[i] = r.err.Message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(answers[i], "answer " + std::to_string(i));
  }
  // Checked after every thread has joined, so all twelve children have been started and ended by
  // now.
  EXPECT_TRUE(ReleasedSince(before));
}

}  // namespace
}  // namespace brenlow::appserver
