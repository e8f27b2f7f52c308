#include "internal/jsonrpc/conn.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/testsupport/agents.h"
#include "internal/testsupport/files.h"
#include "internal/testsupport/process.h"

namespace brenlow::jsonrpc {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testsupport::Eventually;
using testsupport::ProcessGone;
using testsupport::ReadFile;
using testsupport::ReadPid;
using testsupport::ReleasedSince;
using testsupport::Resources;
using testsupport::TempDir;

const std::string kPeer = std::string(BRENLOW_TESTDATA) + "/jsonrpc/peer.py";

// One scripted peer with its record file.
struct Peer {
  TempDir dir;
  std::string record() const { return dir.Sub("record"); }

  sys::Command command(const std::string& script) const {
    sys::Command cmd;
    cmd.path = kPeer;
    cmd.args = {script};
    cmd.env = {"PEER_RECORD=" + dir.Sub("record"), "PEER_PID=" + dir.Sub("pid"),
               "PEER_CHILD_PID=" + dir.Sub("child"), testsupport::FastPath()};
    return cmd;
  }

  std::unique_ptr<Conn> start(const std::string& script, Options opts = {},
                              const base::Context& ctx = base::Context::Background()) {
    opts.drain_grace = opts.drain_grace == std::chrono::seconds(5) ? 300ms : opts.drain_grace;
    if (!opts.exit_error) {
      opts.exit_error = [](std::string_view what) {
        return base::New("peer exited during " + std::string(what));
      };
    }
    auto c = Conn::Start(command(script), ctx, std::move(opts));
    EXPECT_TRUE(c.ok()) << c.err.Message();
    return std::move(c.value);
  }
};

TEST(Conn, WritesRequestsAndNotificationsAsOneCompactLineEach) {
  struct Case {
    const char* name;
    bool map_requests;
    std::string want;
  } cases[] = {
      {"record", false,
       R"({"jsonrpc":"2.0","id":1,"method":"m\u003c\u003e\u0026","params":{"a":"\u2028x","b":[]}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"note","params":{}})"
       "\n"},
      {"map", true,
       R"({"id":1,"jsonrpc":"2.0","method":"m\u003c\u003e\u0026","params":{"a":"\u2028x","b":[]}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"note","params":{}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    Options opts;
    opts.map_requests = c.map_requests;
    auto conn = peer.start(R"([["read"],["reply",{ "ok" : true }],["read"],["drain"]])", opts);
    auto r = conn->Request(base::Context::Background(), "m<>&",
                           Value::Map({{"b", Value::Array()}, {"a", "\u2028x"}}));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value, R"({"ok": true})");  // the result's text exactly as the peer wrote it
    conn->Notify(base::Context::Background(), "note", Value::Map());
    conn->Close();
    EXPECT_EQ(ReadFile(peer.record()), c.want);
  }
}

// A message that cannot be written as JSON is refused whole: nothing reaches the child, and the
// failed request leaves no entry behind.
TEST(Conn, UnwritableValueIsRefusedBeforeAnythingIsSent) {
  Peer peer;
  auto conn = peer.start(R"([["read"],["reply",1],["drain"]])");
  auto bad = conn->Request(base::Context::Background(), "bad", Value::Map({{"x", std::nan("")}}));
  EXPECT_EQ(bad.err.Message(), "json: unsupported value: NaN");
  EXPECT_EQ(conn->WriteJSON(Value::Array({Value(INFINITY)})).Message(),
            "json: unsupported value: +Inf");
  auto good = conn->Request(base::Context::Background(), "good", Value::Map());
  EXPECT_FALSE(good.err) << good.err.Message();
  conn->Close();
  EXPECT_EQ(ReadFile(peer.record()), R"({"jsonrpc":"2.0","id":2,"method":"good","params":{}})"
                                     "\n");
}

TEST(Conn, RequestIdsCountFromOneAcrossThreads) {
  Peer peer;
  std::string script = "[";
  for (int i = 0; i < 8; ++i) script += R"(["read"],["reply",null],)";
  script += R"(["drain"]])";
  auto conn = peer.start(script);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (conn->Request(base::Context::Background(), "x", Value::Map()).err) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  conn->Close();
  EXPECT_EQ(failures, 0);
  std::string rec = ReadFile(peer.record());
  for (int i = 1; i <= 8; ++i) {
    EXPECT_NE(rec.find(R"("id":)" + std::to_string(i) + ","), std::string::npos) << i;
  }
}

// Lines that are not a reply for the waiting request leave it waiting for its own reply.
TEST(Conn, IgnoresWhatIsNotItsReply) {
  Peer peer;
  std::vector<std::string> noise = {
      "",
      "\r",
      "plain text",
      "{}",
      "[1,2]",
      "42",
      "\"s\"",
      "null",
      "{\"broken\":",
      R"({"jsonrpc":"2.0","id":99,"result":1})",   // unknown id
      R"({"jsonrpc":"2.0","id":"1","result":1})",  // id as a string
      R"({"jsonrpc":"2.0","id":1.0,"result":1})",  // id with a fraction
      R"({"jsonrpc":"2.0","id":1e0,"result":1})",  // id with an exponent
      R"({"jsonrpc":"2.0","id":99999999999999999999,"result":1})",
      R"({"jsonrpc":"2.0","id":null,"result":1})",  // reads as 0
      R"({"jsonrpc":"2.0","result":1})",            // no id
  };
  std::string script = R"([["read"])";
  for (const auto& n : noise) script += ",[\"write\"," + base::json::Encode(Value(n)) + "]";
  script += R"(,["reply","mine"],["drain"]])";
  auto conn = peer.start(script);
  auto r = conn->Request(base::Context::Background(), "x", Value::Map());
  conn->Close();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value, R"("mine")");
}

TEST(Conn, ErrorRepliesFailTheRequest) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"error":null})", "rpc error: null"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code": -1, "message":"no"}})",
       R"(rpc error: {"code": -1, "message":"no"})"},
      {R"({"id":1,"method":"x","error":{"code":1}})", R"(rpc error: {"code":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Peer peer;
    auto conn = peer.start(R"([["read"],["write",)" + base::json::Encode(Value(c.line)) +
                           R"(],["drain"]])");
    auto r = conn->Request(base::Context::Background(), "x", Value::Map());
    conn->Close();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.want);
  }
}

TEST(Conn, AnswersThePeersRequestsEchoingTheirIds) {
  Peer peer;
  Options opts;
  opts.on_request = [](const std::string& method, const Value&) {
    if (method == "known") return Reply::Result(Value::Map({{"z", 1}, {"a", "<"}}));
    if (method == "refuse") return Reply::Error(kInternalError, "cannot");
    return MethodNotFound(method);
  };
  std::atomic<int> notes{0};
  opts.on_notification = [&](const Value&) { ++notes; };
  auto conn = peer.start(
      R"([["write","{\"jsonrpc\":\"2.0\",\"id\": \"a b\" ,\"method\":\"known\"}"],["read"],)"
      R"(["write","{\"id\":{ \"n\" : 1 },\"method\":\"refuse\",\"params\":5}"],["read"],)"
      R"(["write","{\"id\":7,\"method\":\"fs/read_text_file\"}"],["read"],)"
      R"(["write","{\"id\":8,\"method\":3}"],["read"],)"
      R"(["write","{\"method\":\"n\",\"params\":{}}"],)"
      R"(["write","{\"id\":9,\"method\":\"r\",\"result\":1}"],)"
      R"(["drain"]])",
      opts);
  bool noted = Eventually([&] { return notes == 1; });
  conn->Close();
  EXPECT_TRUE(noted);
  EXPECT_EQ(
      ReadFile(peer.record()),
      R"({"id":"a b","jsonrpc":"2.0","result":{"a":"\u003c","z":1}})"
      "\n"
      R"({"error":{"code":-32603,"message":"cannot"},"id":{"n":1},"jsonrpc":"2.0"})"
      "\n"
      R"({"error":{"code":-32601,"message":"method not found: fs/read_text_file"},"id":7,"jsonrpc":"2.0"})"
      "\n"
      R"({"error":{"code":-32601,"message":"method not found: "},"id":8,"jsonrpc":"2.0"})"
      "\n");
}

TEST(Conn, EndOfOutputFailsWaitingAndLaterRequests) {
  Peer peer;
  auto conn = peer.start(R"([["read"],["stderr","bye\n"],["exit",3]])");
  auto r = conn->Request(base::Context::Background(), "first", Value::Map());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "peer exited during first");
  EXPECT_TRUE(conn->Gone().IsSet());
  ASSERT_TRUE(conn->ReaderDone().WaitFor(5s));
  // Either the write fails (the peer is gone) or the ended output answers at once.
  auto later = conn->Request(base::Context::Background(), "second", Value::Map());
  ASSERT_TRUE(later.err);
  EXPECT_TRUE(later.err.Message() == "peer exited during second" ||
              later.err.Message().rfind("write |1: ", 0) == 0)
      << later.err.Message();
  conn->Close();
}

// The child exits while a grandchild that left its group holds the output open: what the child
// wrote before it exited is all read, however long its handling takes, and then the waiting
// request fails once the grace has passed, with the child's exit in the error.
TEST(Conn, ChildThatExitsWhileAGrandchildHoldsItsOutput) {
  constexpr auto grace = 300ms;
  struct Case {
    std::string name, script;
    std::string value, err;
  } cases[] = {
      {"no reply", R"([["spawn","escape"],["read"],["exit",1]])", "",
       "peer exited during x: exit status 1"},
      {"reply behind a slow notification",
       R"([["spawn","escape"],["read"],["write","{\"method\":\"slow\"}"],["reply",7],["exit",0]])",
       "7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    Options opts;
    opts.output_grace = grace;
    opts.on_notification = [&](const Value&) { std::this_thread::sleep_for(3 * grace); };
    auto conn = peer.start(c.script, std::move(opts));
    // Bounds the test, should the request wait for the grandchild.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = conn->Request(ctx, "x", Value::Map());
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.err.Message(), c.err);
    conn->Close();
    const pid_t grandchild = ReadPid(peer.dir.Sub("child"));
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::kill(grandchild, SIGKILL), 0);  // it held the output to the end
  }
}

// The end of the context kills the child, so both ends are often seen together; the call then
// reports the cancellation, not the death it caused.
TEST(Conn, EndedContextIsReportedBeforeTheEndedOutput) {
  Peer peer;
  auto conn = peer.start(R"([["close"],["drain"]])");
  ASSERT_TRUE(conn->ReaderDone().WaitFor(5s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = conn->Request(ctx, "x", Value::Map());
  EXPECT_EQ(r.err, base::Canceled) << r.err.Message();
  conn->Close();
}

TEST(Conn, ReplyReadBeforeTheEndIsDelivered) {
  Peer peer;
  auto conn = peer.start(R"([["read"],["reply",7],["exit",0]])");
  auto r = conn->Request(base::Context::Background(), "x", Value::Map());
  conn->Close();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value, "7");
}

// A line must fit the buffer with its line feed; a longer one ends reading.
TEST(Conn, LineLengthLimit) {
  constexpr size_t kMax = 1024;
  auto reply = [](size_t len) {
    std::string head = R"({"jsonrpc":"2.0","id":1,"result":")";
    std::string line = head + std::string(len - head.size() - 2, 'x') + "\"}";
    return line;
  };
  struct Case {
    size_t len;
    bool fits;
  } cases[] = {{kMax - 1, true}, {kMax, false}, {kMax + 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Peer peer;
    Options opts;
    opts.initial_buffer = 64;
    opts.max_buffer = kMax;
    auto conn = peer.start(
        R"([["read"],["write",)" + base::json::Encode(Value(reply(c.len))) + R"(],["drain"]])",
        opts);
    auto r = conn->Request(base::Context::Background(), "x", Value::Map());
    conn->Close();
    if (c.fits) {
      ASSERT_FALSE(r.err) << r.err.Message();
      std::string line = reply(c.len);
      EXPECT_EQ(r.value, line.substr(line.find("\"x"), c.len - line.find("\"x") - 1));
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Message(), "peer exited during x");
    }
  }
}

TEST(Conn, LineOverTenMebibytesEndsReadingAndTheChildIsStillEnded) {
  Resources before = testsupport::Baseline();
  Peer peer;
  auto conn = peer.start(R"([["read"],["big",10485761],["hang"]])");
  auto r = conn->Request(base::Context::Background(), "x", Value::Map());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "peer exited during x");
  pid_t pid = conn->pid();
  auto t0 = std::chrono::steady_clock::now();
  conn->Close();  // the output is no longer read, but the child lives on: bounded, then killed
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(ProcessGone(pid));
  conn.reset();
  Resources after;
  EXPECT_EQ(after.fds, before.fds);
}

TEST(Conn, CancellingTheContextKillsTheChildAtOnce) {
  Resources before = testsupport::Baseline();
  Peer peer;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto conn = peer.start(R"([["read"],["hang"]])", {}, ctx);
  pid_t pid = conn->pid();
  std::thread canceller([&, &c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = conn->Request(ctx, "x", Value::Map());
  canceller.join();
  EXPECT_EQ(r.err, base::Canceled) << r.err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  conn->Close();
  EXPECT_TRUE(ProcessGone(pid));
  conn.reset();
  EXPECT_TRUE(ReleasedSince(before));
}

TEST(Conn, CloseKillsAChildThatKeepsItsOutputOpenAndItsGroup) {
  Peer peer;
  auto conn = peer.start(R"([["spawn","group"],["read"],["reply",1],["hang"]])");
  ASSERT_FALSE(conn->Request(base::Context::Background(), "x", Value::Map()).err);
  pid_t pid = conn->pid();
  pid_t grandchild = ReadPid(peer.dir.Sub("child"));
  auto t0 = std::chrono::steady_clock::now();
  conn->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);  // the grace first
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_TRUE(Eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

// A grandchild that left the group keeps the output open for good; closing still ends.
TEST(Conn, CloseIsBoundedWhenAnEscapedGrandchildHoldsTheOutput) {
  Resources before = testsupport::Baseline();
  Peer peer;
  auto conn = peer.start(R"([["spawn","escape"],["read"],["reply",1],["hang"]])");
  ASSERT_FALSE(conn->Request(base::Context::Background(), "x", Value::Map()).err);
  pid_t grandchild = ReadPid(peer.dir.Sub("child"));
  auto t0 = std::chrono::steady_clock::now();
  conn->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(conn->ReaderDone().IsSet());
  conn.reset();
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(ReleasedSince(before));
}

// A child whose leader is gone while a tool of its group holds the output open: closing kills
// that tool too, instead of finding the leader reaped and the group out of reach.
TEST(Conn, CloseReachesTheGroupAfterTheChildExited) {
  Resources before = testsupport::Baseline();
  Peer peer;
  auto conn = peer.start(R"([["spawn","group"],["read"],["reply",1],["exit",0]])");
  ASSERT_FALSE(conn->Request(base::Context::Background(), "x", Value::Map()).err);
  pid_t grandchild = ReadPid(peer.dir.Sub("child"));
  ASSERT_GT(grandchild, 0);
  conn->Close();
  const bool ended = Eventually([&] { return ::kill(grandchild, 0) != 0; });
  EXPECT_TRUE(ended) << "the tool outlived the connection";
  if (!ended) ::kill(grandchild, SIGKILL);
  conn.reset();
  EXPECT_TRUE(ReleasedSince(before));
}

// A request whose line does not fit the pipe, to a child that never reads: the write blocks
// until the context ends, also when a tool outside the child's group holds its input, and the
// call then reports the context's error, not the broken pipe that the kill causes.
TEST(Conn, CancellationEndsABlockedWriteWithTheContextsError) {
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"child alone", R"([["hang"]])"},
      {"escaped tool holds the input", R"([["spawn","escape"],["hang"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      Resources before = testsupport::Baseline();
      Peer peer;
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      auto conn = peer.start(c.script, {}, ctx);
      pid_t grandchild = -1;
      if (c.script.find("spawn") != std::string::npos) {
        grandchild = ReadPid(peer.dir.Sub("child"));
        ASSERT_GT(grandchild, 0);
      }
      base::Event returned;
      base::Result<std::string> r;
      std::thread caller([&, &ctx = ctx] {
        r = conn->Request(ctx, "x", Value::Map({{"prompt", std::string(1 << 20, 'p')}}));
        returned.Set();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));  // vary the moment
      cancel();
      const bool freed = returned.WaitFor(5s);
      EXPECT_TRUE(freed) << "the write stayed blocked after the cancellation";
      if (!freed && grandchild > 0) ::kill(grandchild, SIGKILL);  // breaks the pipe
      caller.join();
      EXPECT_EQ(r.err, base::Canceled) << r.err.Message();
      const auto t0 = std::chrono::steady_clock::now();
      conn->Close();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
      conn.reset();
      if (grandchild > 0) ::kill(grandchild, SIGKILL);
      EXPECT_TRUE(ReleasedSince(before));
    }
  }
}

// Hostile children and cancellations at random moments: every call ends with the context's
// error, and nothing is left behind, neither thread nor descriptor nor process nor zombie.
TEST(Conn, RandomCancellationsOfHostileChildrenLeaveNothingBehind) {
  TempDir dir;
  const std::string escaped = dir.Sub("escaped");
  struct Kind {
    const char* name;
    std::string script;
  } kinds[] = {
      {"never reads", "exec sleep 1000"},
      // "<&0": the shell would give a background job the null device as its input.
      {"tool in the group holds the pipes", "sleep 1000 <&0 & exec sleep 1000"},
      {"tool out of reach holds the pipes",
       "setsid sleep 1000 <&0 & echo $! >>" + escaped + "; exec sleep 1000"},
      {"floods its output", "exec yes '{\"jsonrpc\":\"2.0\",\"method\":\"x\"}'"},
      {"floods its error output", "yes e >&2 & exec sleep 1000"},
  };
  Resources before = testsupport::Baseline();
  std::mt19937 rng(8);
  int rounds = 0;
  for (int round = 0; round < 40; ++round) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(k.name);
      ++rounds;
      sys::Command cmd;
      cmd.path = "/bin/sh";
      cmd.args = {"-c", k.script};
      Options opts;
      opts.drain_grace = 50ms;
      opts.stderr_settle = 10ms;
      opts.stderr_sink = [](std::string_view) {};
      opts.exit_error = [](std::string_view) { return base::New("gone"); };
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      auto conn = Conn::Start(cmd, ctx, std::move(opts));
      ASSERT_TRUE(conn.ok()) << conn.err.Message();
      const base::CancelFunc& cancel_ref = cancel;
      auto timer = base::AfterFunc(std::chrono::microseconds(rng() % 10000),
                                   [&cancel_ref] { cancel_ref(); });
      auto r = conn.value->Request(ctx, "x", Value::Map({{"p", std::string(256 << 10, 'p')}}));
      EXPECT_EQ(r.err, base::Canceled) << r.err.Message();
      conn.value->Close();
    }
  }
  for (const auto& line : base::Split(ReadFile(escaped), "\n")) {
    if (!line.empty()) ::kill(std::stoi(line), SIGKILL);
  }
  EXPECT_EQ(rounds, 200);
  EXPECT_TRUE(ReleasedSince(before));
  siginfo_t info;
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "a zombie is left";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Conn, ErrorOutputReachesTheSinkWhole) {
  Peer peer;
  std::mutex mu;
  std::string got;
  Options opts;
  opts.stderr_sink = [&](std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu);
    got.append(chunk);
  };
  std::string big(200000, 'e');
  auto conn = peer.start(R"([["stderrbig",200000],["read"],["reply",1],["drain"]])", opts);
  ASSERT_FALSE(conn->Request(base::Context::Background(), "x", Value::Map()).err);
  conn->Close();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(got, big);
}

TEST(Conn, EveryLineRenewsLastSeen) {
  Peer peer;
  auto conn = peer.start(R"([["sleep",0.3],["write",""],["read"],["reply",1],["drain"]])");
  // On the monotonic clock: a change of the wall clock neither ages nor renews the child.
  const base::Clock::time_point start = conn->LastSeen();
  EXPECT_LE(start, base::Clock::now());
  ASSERT_FALSE(conn->Request(base::Context::Background(), "x", Value::Map()).err);
  EXPECT_GE(conn->LastSeen() - start, 250ms);
  conn->Close();
}

TEST(Conn, StartFailureIsReturned) {
  sys::Command cmd;
  cmd.path = "no-such-agent-program-xyz";
  auto c = Conn::Start(cmd, base::Context::Background(), {});
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.err.Message(),
            R"(exec: "no-such-agent-program-xyz": executable file not found in $PATH)");
  EXPECT_FALSE(IsPipeError(c.err));
}

}  // namespace
}  // namespace brenlow::jsonrpc
