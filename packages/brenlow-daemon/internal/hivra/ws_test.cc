// The job channel against the fake service: messages, jobs, model menus, the connection and the
// reconnect loop.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/base/text.h"
#include "internal/hivra/types.h"
#include "internal/testsupport/process.h"
#include "testdata/fakeservice/fakeservice.h"

namespace brenlow::hivra {
namespace {

using base::json::Value;
using base::log::Level;

// Log records of one channel ("WARN invalid ws message error=..."), with a wait for a line.
class LogRecorder {
 public:
  // Each record becomes one formatted line, appended under mu_, and all waiters are woken. The
  // returned logger holds this, so the recorder must outlive the channel that logs to it.
  Logger logger() {
    return [this](Level level, std::string_view msg, std::initializer_list<base::log::Attr> attrs) {
      std::lock_guard lock(mu_);
      lines_.push_back(base::log::FormatRecord(level, msg, attrs));
      cv_.notify_all();
    };
  }
  // Waits until n lines start with prefix; returns them.
  std::vector<std::string> WaitFor(const std::string& prefix, size_t n = 1) {
    std::unique_lock lock(mu_);
    std::vector<std::string> got;
    // After 30 s the wait gives up and returns the matches so far, so callers assert on the size.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      got = MatchingLocked(prefix);
      return got.size() >= n;
    });
    return got;
  }
  // Waits until a line starts with one of the prefixes; returns the first such line, or "".
  std::string WaitForOneOf(std::initializer_list<std::string> prefixes) {
    std::unique_lock lock(mu_);
    std::string found;
    // The outer loop runs over lines, so the earliest logged line matching any prefix wins. After
    // 60 s the result stays empty.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& l : lines_) {
        for (const auto& p : prefixes) {
          if (l.starts_with(p)) {
            found = l;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Matching(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return MatchingLocked(prefix);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // The caller must hold mu_.
  std::vector<std::string> MatchingLocked(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// This process's end of its TCP connection to the port, or -1.
int SocketTo(int port) {
  // Each open fd is tried with getpeername; fds that are not connected sockets fail it and are
  // skipped, as are "." and "..". Only IPv4 peers count, and the last matching fd in directory
  // order wins.
  int found = -1;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (e->d_name[0] != '.' && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
          peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
        found = fd;
      }
    }
    ::closedir(d);
  }
  return found;
}

// Whether the socket takes no more for now: it is not writable, and it holds bytes that the
// peer's window does not let out (so the peer has stopped taking them, not merely fallen behind).
bool Full(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int unsent = 0;
  // The ioctl runs only when poll reports the socket not writable right now. With fd -1, poll
  // ignores the entry and returns 0, but the ioctl fails, so the answer is false.
  return ::poll(&p, 1, 0) == 0 && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
}

// A channel running against the fake service on a thread of its own.
class ChannelTest : public ::testing::Test {
 protected:
  // Backoffs of 10 to 40 ms keep reconnects in these tests quick.
  void SetUp() override {
    w.BaseURL = svc.base();
    w.RuntimeIDs = {"r1"};
    w.Logger = rec.logger();
    w.Timing.pingInterval = 1h;  // tests that want pings shorten it
    w.Timing.initialBackoff = 10ms;
    w.Timing.maxBackoff = 40ms;
  }
  // Stop may already have run inside the test. A second call cancels again and finds runner no
  // longer joinable.
  void TearDown() override { Stop(); }

  void Start() {
    // run_err is read only after Stop has joined this thread.
    runner = std::thread([this] { run_err = w.Run(ctx); });
  }
  // Run does not wait for job threads, so WaitJobs comes after the join. Without it, a handler
  // could still be touching test locals after Stop.
  void Stop() {
    cancel();
    if (runner.joinable()) runner.join();
    w.WaitJobs();
  }
  // Connects and waits for connection n (1-based) to be up.
  void WaitConnected(int n = 1) {
    ASSERT_TRUE(svc.Wait("conns", fmt::format("\"count\":{}", n)));
    // The connected line is logged after conn is set, so once n lines exist, writes from any job
    // go to connection n. The service's own count alone does not show that.
    ASSERT_EQ(rec.WaitFor("INFO websocket connected", n).size(), static_cast<size_t>(n));
  }
  void Send(const std::string& json, int conn = -1) {
    svc.Cmd(
        fmt::format(R"("cmd":"send","conn":{},"text":{})", conn, base::json::QuoteString(json)));
  }
  // Texts of the messages that the service received matching the members given (JSON members).
  std::vector<std::string> Received(const std::string& match = "{}") {
    std::vector<std::string> out;
    for (const auto& m : svc.List("messages", "\"match\":" + match)) {
      out.emplace_back(*m.Get("text")->GetString());
    }
    return out;
  }
  bool WaitReceived(const std::string& match, int n = 1) {
    // This waits until the service holds n messages that match.
    return svc.Wait("messages", fmt::format("\"match\":{},\"count\":{}", match, n));
  }

  brenlow::testing::FakeService svc;
  LogRecorder rec;
  WSConn w;
  // ctx and cancel are references into root, which is declared first so that it is built before
  // them.
  std::pair<base::Context, base::CancelFunc> root = base::WithCancel(base::Context::Background());
  base::Context& ctx = root.first;
  base::CancelFunc& cancel = root.second;
  std::thread runner;
  base::Error run_err;
};

TEST_F(ChannelTest, JobStreamsItsPiecesAndOneCompletion) {
  std::string seen_model, seen_context;
  w.Handler = [&](const base::Context&, const JobRequest& job, const auto& onDelta) {
    seen_model = job.Model;
    seen_context = job.Context;
    onDelta("Hel");
    onDelta("");  // nothing is sent for an empty piece
    onDelta("lo <b> & \xE2\x80\xA8");
    return base::Result<std::string>{"Done <ok>", {}};
  };
  Start();
  WaitConnected();
  // The mixed-case "Job_ID" still fills job_id, since the completion carries j1. The empty model
  // is taken from context.model by resolveJobModel.
  Send(R"({"prompt":"hi","Job_ID":"j1","type":"job_request","runtime_id":"r1","provider":"claude",)"
       R"("model":"","context": { "model" : "gpt-5-codex" }})");
  ASSERT_TRUE(WaitReceived(R"({"type":"complete"})"));
  EXPECT_EQ(Received(), (std::vector<std::string>{
                            "{\"delta\":\"Hel\",\"job_id\":\"j1\",\"runtime_id\":\"r1\",\"type\":"
                            "\"stream\"}\n",
                            "{\"delta\":\"lo \\u003cb\\u003e \\u0026 \\u2028\",\"job_id\":\"j1\","
                            "\"runtime_id\":\"r1\",\"type\":\"stream\"}\n",
                            "{\"error\":\"\",\"job_id\":\"j1\",\"ok\":true,\"result\":\"Done "
                            "\\u003cok\\u003e\",\"runtime_id\":\"r1\",\"type\":\"complete\"}\n",
                        }));
  Stop();  // joins the job's thread, so its writes are visible here
  EXPECT_EQ(seen_model, "gpt-5-codex");
  EXPECT_EQ(seen_context, R"({ "model" : "gpt-5-codex" })");  // kept as received
  EXPECT_EQ(rec.WaitFor("INFO job completed"),
            std::vector<std::string>{"INFO job completed job_id=j1 keepalives=0"});
  EXPECT_EQ(rec.Matching("INFO job started"),
            std::vector<std::string>{"INFO job started job_id=j1 provider=claude runtime_id=r1"});
  // Every frame from the daemon is masked.
  for (const auto& f : svc.List("frames", "\"conn\":0")) {
    EXPECT_TRUE(*f.Get("masked")->GetBool());
  }
}

// Pieces and completions are written without the general JSON writer; they read exactly as it
// would write them, whatever their texts hold.
TEST_F(ChannelTest, PiecesAndCompletionsReadAsTheJSONWriterWritesThem) {
  // The texts cover HTML characters, control bytes, line and paragraph separators, bytes that are
  // not UTF-8, and a long text with multibyte characters. Each one is run once through a
  // succeeding job and once through a failing one.
  const std::string texts[] = {
      "plain",
      "",
      "<a href=\"x\">&amp;</a>",
      "line\n\ttab\x01\x7f",
      "\xe2\x80\xa8\xe2\x80\xa9",
      "bad \xff\xc3 utf-8 \xed\xa0\x80",
      "é😀" + std::string(5000, 'z') + "\\end",
  };
  w.Handler = [&](const base::Context&, const JobRequest& job, const auto& onDelta) {
    // The prompt carries the index of the text this job uses.
    const std::string& t = texts[std::stoi(job.Prompt)];
    onDelta(t + "|piece");
    // A failing job carries the text in its error, so the error member is tested for the same
    // escaping.
    if (job.Provider == "fail") return base::Result<std::string>{"", base::New(t)};
    return base::Result<std::string>{t, {}};
  };
  Start();
  WaitConnected();
  int n = 0;
  for (size_t i = 0; i < std::size(texts); i++) {
    for (const char* provider : {"ok", "fail"}) {
      const std::string id = fmt::format("j<{}>&{}\u2028", i, provider);
      Send(base::json::Encode(Value::Record({{"type", "job_request"},
                                             {"job_id", id},
                                             {"runtime_id", "r\"1"},
                                             {"provider", provider},
                                             {"prompt", std::to_string(i)}})));
      ASSERT_TRUE(WaitReceived(R"({"type":"complete"})", ++n));
      const bool ok = std::string(provider) == "ok";
      // This spells the same id as above, with the separator written as bytes.
      std::string want_id = fmt::format("j<{}>&{}\xe2\x80\xa8", i, provider);
      // The expected messages come from the general writer through Map, which orders members by
      // name, so they must equal the hand-built order byte for byte. A failed job's result is
      // empty.
      EXPECT_EQ(Received(base::json::Encode(Value::Record({{"job_id", want_id}}))),
                (std::vector<std::string>{
                    base::json::Encode(Value::Map({{"type", "stream"},
                                                   {"job_id", want_id},
                                                   {"runtime_id", "r\"1"},
                                                   {"delta", texts[i] + "|piece"}})) +
                        "\n",
                    base::json::Encode(Value::Map({{"type", "complete"},
                                                   {"job_id", want_id},
                                                   {"runtime_id", "r\"1"},
                                                   {"ok", ok},
                                                   {"result", ok ? texts[i] : ""},
                                                   {"error", ok ? "" : texts[i]}})) +
                        "\n"}))
          << i << " " << provider;
    }
  }
  Stop();  // the job threads read texts
}

// A long result is encoded into the outgoing frames slice by slice, and pieces handed over
// together are written together; both read exactly as the JSON writer writes them, also where a
// slice ends inside a character, an escape or a run of bytes that are not UTF-8.
TEST_F(ChannelTest, LongCompletionsAndPiecesWrittenTogetherReadAsTheJSONWriterWritesThem) {
  // Whole units are appended until the text reaches at least the given size, so it may run a few
  // bytes over.
  auto repeat = [](std::string_view unit, size_t bytes) {
    std::string t;
    while (t.size() < bytes) t += unit;
    return t;
  };
  // Every text is over 1 MiB, so every completion takes the sliced path. In the third text every
  // byte is a continuation byte, so CutAt cannot move a cut back. The fourth has long runs of such
  // bytes after a lead byte and incomplete characters at its end.
  const std::string texts[] = {
      repeat("\xc3\xa9\xf0\x9f\x98\x80<>&\n\"\\\xff\xe2\x80\xa8 plain \x01", 1500000),
      "a" + repeat("\xf0\x9f\x98\x80", 1200000),
      std::string(1100000, '\x80'),
      "\xe2" + std::string(300000, '\x80') + "\xe2\x80\xa9" + repeat("xy\xe2\x80", 900000),
  };
  w.Handler = [&](const base::Context&, const JobRequest& job, const auto& onDelta) {
    const std::string& t = texts[std::stoi(job.Prompt)];
    // writeStreams skips the empty piece, and the 70000-byte prefix may end inside a character.
    const std::string_view pieces[] = {"a<", "", std::string_view(t).substr(0, 70000), "\n"};
    onDelta.several(pieces);
    return base::Result<std::string>{t, {}};
  };
  Start();
  WaitConnected();
  for (size_t i = 0; i < std::size(texts); i++) {
    const std::string id = fmt::format("j{}", i);
    Send(base::json::Encode(Value::Record({{"type", "job_request"},
                                           {"job_id", id},
                                           {"runtime_id", "r1"},
                                           {"provider", "claude"},
                                           {"prompt", std::to_string(i)}})));
    ASSERT_TRUE(WaitReceived(R"({"type":"complete"})", static_cast<int>(i) + 1));
    auto stream = [&](std::string_view delta) {
      return base::json::Encode(Value::Map({{"type", "stream"},
                                            {"job_id", id},
                                            {"runtime_id", "r1"},
                                            {"delta", std::string(delta)}})) +
             "\n";
    };
    // Only the messages of this job are taken.
    const auto got = Received(base::json::Encode(Value::Record({{"job_id", id}})));
    const std::vector<std::string> want = {
        stream("a<"), stream(std::string_view(texts[i]).substr(0, 70000)), stream("\n"),
        base::json::Encode(Value::Map({{"type", "complete"},
                                       {"job_id", id},
                                       {"runtime_id", "r1"},
                                       {"ok", true},
                                       {"result", texts[i]},
                                       {"error", ""}})) +
            "\n"};
    ASSERT_EQ(got.size(), want.size()) << i;
    for (size_t m = 0; m < want.size(); m++) {
      // EXPECT_TRUE on == keeps a failure from printing megabyte texts.
      EXPECT_TRUE(got[m] == want[m]) << "text " << i << ", message " << m;
    }
  }
  Stop();  // the job threads read texts
}

TEST_F(ChannelTest, MessagesThatDoNotDecodeAreLoggedAndTheConnectionStays) {
  std::atomic<int> jobs{0};
  w.Handler = [&](const base::Context&, const JobRequest&, const auto&) {
    ++jobs;
    return base::Result<std::string>{"x", {}};
  };
  Start();
  WaitConnected();
  struct Case {
    // "null" decodes to no fields, so its type is empty and it is ignored rather than refused.
    // Types are compared case-sensitively, so JOB_REQUEST is ignored.
    std::string message, log;
  } cases[] = {
      {"not json", "WARN invalid ws message error="},
      {R"({"type":5})", "WARN invalid ws message error="},
      {R"([1,2])", "WARN invalid ws message error="},
      {"null", "DEBUG ignoring ws message type=\"\""},
      {R"({"job_id":"j"})", "DEBUG ignoring ws message type=\"\""},
      {R"({"type":"JOB_REQUEST","job_id":"j"})", "DEBUG ignoring ws message type=JOB_REQUEST"},
      {R"({"type":"job_request","job_id":7})", "WARN invalid job_request error="},
      {R"({"type":"models_request","provider":true})", "WARN invalid models_request error="},
  };
  for (const auto& c : cases) Send(c.message);
  // A last valid request is still answered on the same connection.
  Send(R"({"type":"models_request","request_id":"q1","runtime_id":"r1","provider":"codex"})");
  ASSERT_TRUE(WaitReceived(R"({"type":"models_response"})"));
  auto lines = rec.All();
  std::vector<std::string> got;
  for (const auto& l : lines) {
    if (l.starts_with("WARN") || l.starts_with("DEBUG")) got.push_back(l);
  }
  // The reader handles messages one at a time and in order, so this gives exactly one WARN or
  // DEBUG line per case, in sending order.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_TRUE(got[i].starts_with(cases[i].log)) << got[i] << " for " << cases[i].message;
  }
  EXPECT_EQ(jobs.load(), 0);
  // None of the bad messages ended the connection.
  EXPECT_EQ(svc.List("conns").size(), 1u);
  EXPECT_EQ(Received(),
            (std::vector<std::string>{
                "{\"current\":\"\",\"error\":\"no models handler configured\",\"options\":"
                "[],\"provider\":\"codex\",\"request_id\":\"q1\",\"runtime_id\":\"r1\","
                "\"type\":\"models_response\"}\n"}));
}

// The decoding errors word the record, the field and the kind of value as Go's decoder does.
TEST_F(ChannelTest, DecodingErrorsNameTheRecordTheFieldAndTheKind) {
  Start();
  WaitConnected();
  const std::string unmarshal = "error=\"json: cannot unmarshal ";
  struct Case {
    std::string message, log;
  } cases[] = {
      {R"([1,2])", "WARN invalid ws message " + unmarshal + "array into value of type wsMessage\""},
      {R"("text")",
       "WARN invalid ws message " + unmarshal + "string into value of type wsMessage\""},
      {R"({"TYPE":{}})", "WARN invalid ws message " + unmarshal +
                             "object into value of type string (field wsMessage.type)\""},
      {R"({"type":"job_request","job_id":"j","Prompt":[1]})",
       "WARN invalid job_request " + unmarshal +
           "array into value of type string (field JobRequest.prompt)\""},
      {R"({"type":"job_request","model":1.5,"provider":false})",
       "WARN invalid job_request " + unmarshal +
           "bool into value of type string (field JobRequest.provider)\""},
      {R"({"type":"models_request","request_id":7})",
       "WARN invalid models_request " + unmarshal +
           "number into value of type string (field modelsRequest.request_id)\""},
  };
  for (const auto& c : cases) Send(c.message);
  std::vector<std::string> got = rec.WaitFor("WARN", std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], cases[i].log) << cases[i].message;
}

TEST_F(ChannelTest, HandlersMissingOrFailing) {
  Start();
  WaitConnected();
  // With no Handler, the job still gets a failed completion. handleJob returns before the failure
  // log, so no ERROR line appears.
  Send(R"({"type":"job_request","job_id":"j0","runtime_id":"r1","provider":"claude"})");
  ASSERT_TRUE(WaitReceived(R"({"job_id":"j0"})"));
  EXPECT_EQ(
      Received(R"({"job_id":"j0"})"),
      (std::vector<std::string>{
          "{\"error\":\"no job handler configured\",\"job_id\":\"j0\",\"ok\":false,\"result\":"
          "\"\",\"runtime_id\":\"r1\",\"type\":\"complete\"}\n"}));
  EXPECT_TRUE(rec.Matching("ERROR").empty());
}

TEST_F(ChannelTest, FailedJobAndModelsHandlerErrors) {
  w.Handler = [&](const base::Context&, const JobRequest&, const auto& onDelta) {
    onDelta("partial");
    // The handler returns a partial result with its error. The completion drops the result, while
    // the piece sent earlier still goes out.
    return base::Result<std::string>{"partial", base::New("exit status 1")};
  };
  w.ModelsHandler = [&](const base::Context&, const std::string& provider, const std::string&,
                        const std::string&) -> base::Result<ModelsAnswer> {
    // The claude menu succeeds with two options. The codex menu fails but keeps its current value,
    // so the answer carries "cur", an empty option list and the error.
    if (provider == "claude") return {{"opus", {{"opus", "Opus"}, {"s<", "S & T"}}}, {}};
    return {{"cur", {}}, base::New("menu <broken>")};
  };
  Start();
  WaitConnected();
  Send(R"({"type":"job_request","job_id":"j1","runtime_id":"r1","provider":"claude"})");
  Send(R"({"type":"models_request","request_id":"q1","runtime_id":"r1","provider":"claude"})");
  Send(R"({"type":"models_request","request_id":"q2","runtime_id":"r1","provider":"codex"})");
  ASSERT_TRUE(WaitReceived(R"({"type":"complete"})"));
  ASSERT_TRUE(WaitReceived(R"({"type":"models_response"})", 2));
  EXPECT_EQ(Received(R"({"type":"complete"})"),
            (std::vector<std::string>{
                "{\"error\":\"exit status 1\",\"job_id\":\"j1\",\"ok\":false,\"result\":\"\","
                "\"runtime_id\":\"r1\",\"type\":\"complete\"}\n"}));
  EXPECT_EQ(Received(R"({"request_id":"q1"})"),
            (std::vector<std::string>{
                "{\"current\":\"opus\",\"options\":[{\"id\":\"opus\",\"name\":\"Opus\"},{\"id\":"
                "\"s\\u003c\",\"name\":\"S \\u0026 T\"}],\"provider\":\"claude\",\"request_id\":"
                "\"q1\",\"runtime_id\":\"r1\",\"type\":\"models_response\"}\n"}));
  EXPECT_EQ(Received(R"({"request_id":"q2"})"),
            (std::vector<std::string>{
                "{\"current\":\"cur\",\"error\":\"menu \\u003cbroken\\u003e\",\"options\":[],"
                "\"provider\":\"codex\",\"request_id\":\"q2\",\"runtime_id\":\"r1\",\"type\":"
                "\"models_response\"}\n"}));
  EXPECT_EQ(
      rec.WaitFor("ERROR job failed"),
      std::vector<std::string>{"ERROR job failed job_id=j1 keepalives=0 error=\"exit status 1\""});
}

TEST_F(ChannelTest, KeepalivesWhileTheJobRunsAndNoneAfterItsCompletion) {
  constexpr auto kInterval = 600ms;
  w.Timing.keepaliveInterval = kInterval;
  // Jobs run one at a time here, so their keepalive counts are not mixed.
  w.Handler = [&](const base::Context& jctx, const JobRequest& job, const auto&) {
    // Job "long" runs two and a half intervals (a keepalive at one and two); "short" one and a
    // half, so that a keepalive of "long" sent after its completion would show before it.
    auto len = job.JobID == "long" ? kInterval * 5 / 2 : kInterval * 3 / 2;
    // The handler waits out its length unless the connection ends first.
    base::WaitAny({&jctx.DoneEvent()}, base::Clock::now() + len);
    return base::Result<std::string>{"ok", {}};
  };
  Start();
  WaitConnected();
  Send(R"({"type":"job_request","job_id":"long","runtime_id":"r1","provider":"claude"})");
  ASSERT_TRUE(WaitReceived(R"({"type":"complete","job_id":"long"})"));
  Send(R"({"type":"job_request","job_id":"short","runtime_id":"r1","provider":"claude"})");
  ASSERT_TRUE(WaitReceived(R"({"type":"complete","job_id":"short"})"));
  const std::string keepalive =
      "{\"delta\":\"\xE2\x80\x8B\",\"job_id\":\"long\",\"runtime_id\":\"r1\",\"type\":\"stream\"}"
      "\n";
  auto got = Received(R"({"job_id":"long"})");
  // Exactly three: two keepalives at 600 and 1200 ms, then the completion at 1500 ms.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], keepalive);
  EXPECT_EQ(got[1], keepalive);
  EXPECT_NE(got[2].find("\"type\":\"complete\""), std::string::npos);
  // These counts come from each job's keepalives counter: 2 for 1500 ms and 1 for 900 ms at a 600
  // ms interval.
  EXPECT_EQ(rec.WaitFor("INFO job completed", 2),
            (std::vector<std::string>{"INFO job completed job_id=long keepalives=2",
                                      "INFO job completed job_id=short keepalives=1"}));
}

// All 200 jobs run on their own threads and share one connection. Each job's pieces must arrive
// whole and in order, and before its one completion.
TEST_F(ChannelTest, TwoHundredConcurrentJobsCompleteWholeAndInOrder) {
  constexpr int kJobs = 200, kPieces = 5;
  w.Handler = [&](const base::Context&, const JobRequest& job, const auto& onDelta) {
    for (int i = 0; i < kPieces; i++) onDelta(fmt::format("{}-piece-{}|", job.JobID, i));
    return base::Result<std::string>{"result of " + job.Prompt + std::string(5000, '.'), {}};
  };
  Start();
  WaitConnected();
  for (int j = 0; j < kJobs; j++) {
    Send(fmt::format(
        R"({{"type":"job_request","job_id":"j{}","runtime_id":"r1","provider":"codex","prompt":"p{}"}})",
        j, j));
  }
  ASSERT_TRUE(WaitReceived(R"({"type":"complete"})", kJobs));
  // For each job id this tracks the index of the next piece expected.
  std::map<std::string, int> next;
  std::map<std::string, int> completes;
  for (const auto& text : Received()) {
    auto v = base::json::Parse(text);
    ASSERT_FALSE(v.err) << text.substr(0, 200);
    std::string id(*v.value.Get("job_id")->GetString());
    if (*v.value.Get("type")->GetString() == "stream") {
      EXPECT_EQ(completes[id], 0) << "piece after completion of " << id;
      EXPECT_EQ(*v.value.Get("delta")->GetString(), fmt::format("{}-piece-{}|", id, next[id]++));
    } else {
      completes[id]++;
      EXPECT_EQ(next[id], kPieces);
      EXPECT_EQ(*v.value.Get("result")->GetString(),
                "result of p" + id.substr(1) + std::string(5000, '.'));
    }
  }
  EXPECT_EQ(completes.size(), static_cast<size_t>(kJobs));
  for (const auto& [id, n] : completes) EXPECT_EQ(n, 1) << id;
}

TEST_F(ChannelTest, AJobThatOutlivesItsConnectionWritesOnTheNextOne) {
  base::Event release;
  w.Handler = [&](const base::Context&, const JobRequest&, const auto& onDelta) {
    // The handler ignores its context, so it keeps running after its connection is dropped.
    release.Wait();  // this handler does not stop with its connection
    onDelta("late");
    return base::Result<std::string>{"done", {}};
  };
  Start();
  WaitConnected();
  Send(R"({"type":"job_request","job_id":"j1","runtime_id":"r1","provider":"claude"})");
  ASSERT_EQ(rec.WaitFor("INFO job started").size(), 1u);
  svc.Cmd(R"("cmd":"drop","conn":0)");
  WaitConnected(2);
  // The job is released only once the second connection has been published, so both of its writes
  // go there.
  release.Set();
  ASSERT_TRUE(WaitReceived(R"({"type":"complete"})"));
  auto on_second = svc.List("messages", "\"conn\":1");
  ASSERT_EQ(on_second.size(), 2u);
  EXPECT_NE(on_second[0].Get("text")->GetString()->find("\"delta\":\"late\""), std::string::npos);
  EXPECT_NE(on_second[1].Get("text")->GetString()->find("\"ok\":true"), std::string::npos);
  auto warn = rec.WaitFor("WARN websocket disconnected; reconnecting");
  ASSERT_EQ(warn.size(), 1u);
  // The first connection lasted under half a second, which rounds to 0s, and the first wait is
  // initialBackoff.
  EXPECT_TRUE(warn[0].ends_with("uptime=0s backoff=10ms")) << warn[0];
}

// The service stops reading; the job streams until the socket takes no more and then answers with
// more than the socket has room for. When the connection then fails, the completion was never
// sent, and it is not logged as sent.
TEST_F(ChannelTest, ACompletionLostWithItsConnectionIsNotLoggedAsSent) {
  // The handler thread reads this while the test thread sets it. It is set before the job is sent.
  std::atomic<int> fd{-1};
  base::Event answered;
  w.Handler = [&](const base::Context&, const JobRequest&, const auto& onDelta) {
    const std::string piece(2048, 'p');
    while (!Full(fd.load())) onDelta(piece);
    answered.Set();
    // The 64 KiB result is below the 1 MiB threshold, so it goes as one frame, larger than the 16
    // KiB send buffer.
    return base::Result<std::string>{std::string(64 << 10, 'r'), {}};
  };
  Start();
  WaitConnected();
  fd = SocketTo(svc.port());
  ASSERT_GE(fd.load(), 0);
  // A small send buffer, so that the socket fills after a few pieces.
  const int sndbuf = 16 << 10;
  ASSERT_EQ(::setsockopt(fd.load(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  svc.Cmd(R"("cmd":"pause","conn":0)");
  Send(R"({"type":"job_request","job_id":"j1","runtime_id":"r1","provider":"claude"})");
  ASSERT_TRUE(answered.WaitFor(60s));
  // Dropping the paused connection makes the pending completion write fail.
  svc.Cmd(R"("cmd":"drop","conn":0)");
  EXPECT_TRUE(rec.WaitForOneOf({"INFO job completed", "WARN complete write failed"})
                  .starts_with("WARN complete write failed job_id=j1 error="));
  WaitConnected(2);
  Stop();
  EXPECT_TRUE(rec.Matching("INFO job completed").empty());
  // Every piece was written before the socket filled, so none of them failed.
  EXPECT_TRUE(rec.Matching("WARN stream write failed").empty());
  EXPECT_TRUE(Received(R"({"type":"complete"})").empty());
}

TEST_F(ChannelTest, HandshakeCarriesTheKeyHeader) {
  struct Case {
    std::string key, header, value;
  } cases[] = {
      {" pk_abc ", "x-api-key", "pk_abc"},
      {"sk_live_1", "authorization", "Bearer sk_live_1"},
      {"xpk_1", "authorization", "Bearer xpk_1"},
      {" \t", "", ""},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    // Each case uses its own channel. The service's connection count is cumulative, so case i
    // waits for i+1.
    WSConn one;
    one.BaseURL = svc.base();
    one.APIKey = c.key;
    one.RuntimeIDs = {"a", "b"};
    one.Logger = [](Level, std::string_view, std::initializer_list<base::log::Attr>) {};
    auto [cctx, ccancel] = base::WithCancel(base::Context::Background());
    std::thread t([&, cctx = cctx] { (void)one.Run(cctx); });
    EXPECT_TRUE(svc.Wait("conns", fmt::format("\"count\":{}", i + 1)));
    ccancel();
    t.join();
    auto conn = (svc.List("conns"))[i];
    // The base ends in /api, and the comma between the ids is percent-encoded.
    EXPECT_EQ(*conn.Get("url")->GetString(), "/api/brenlow/ws?runtime_ids=a%2Cb");
    const auto* h = conn.Get("headers");
    EXPECT_EQ(h->Get("authorization") != nullptr, c.header == "authorization") << c.key;
    EXPECT_EQ(h->Get("x-api-key") != nullptr, c.header == "x-api-key") << c.key;
    if (!c.header.empty()) {
      EXPECT_EQ(*h->Get(c.header)->GetString(), c.value);
    }
  }
}

TEST_F(ChannelTest, MessageLimitDeliversFourMiBAndReconnectsPastIt) {
  w.ModelsHandler = [&](const base::Context&, const std::string&, const std::string&,
                        const std::string&) -> base::Result<ModelsAnswer> { return {}; };
  Start();
  WaitConnected();
  // A message of exactly 4194304 bytes is still read and answered.
  svc.Cmd(R"("cmd":"send","pad_to":4194304,"json":{"type":"models_request","request_id":"big"})");
  ASSERT_TRUE(WaitReceived(R"({"request_id":"big"})"));
  svc.Cmd(R"("cmd":"send","pad_to":4194305,"json":{"type":"models_request","request_id":"big2"})");
  ASSERT_TRUE(svc.Wait("closed", "\"conn\":0"));
  auto c0 = (svc.List("conns"))[0];
  // One byte more passes the read limit. The close code 1009 reaches the service, and the channel
  // reconnects.
  EXPECT_EQ(*c0.Get("close_code")->GetInt64(), 1009);
  WaitConnected(2);
  auto warn = rec.WaitFor("WARN websocket disconnected; reconnecting");
  EXPECT_TRUE(
      warn[0].starts_with("WARN websocket disconnected; reconnecting "
                          "error=\"websocket: read limit exceeded\""))
      << warn[0];
  EXPECT_EQ(Received(R"({"request_id":"big2"})").size(), 0u);
}

TEST_F(ChannelTest, PingsGoOutEachIntervalAndPongsAreCounted) {
  w.Timing.pingInterval = 50ms;
  Start();
  WaitConnected();
  ASSERT_TRUE(svc.Wait("frames", "\"conn\":0,\"count\":2"));
  for (const auto& f : svc.List("frames", "\"conn\":0")) {
    // Opcode 9 is a ping frame with no payload.
    EXPECT_EQ(*f.Get("opcode")->GetInt64(), 9);
    EXPECT_EQ(*f.Get("len")->GetInt64(), 0);
  }
  Stop();
  auto pongs = rec.Matching("DEBUG websocket pongs received count=");
  ASSERT_EQ(pongs.size(), 1u);
  // The pong count is logged once, when the ping stops at shutdown, and is above zero.
  EXPECT_NE(pongs[0], "DEBUG websocket pongs received count=0");
}

TEST_F(ChannelTest, ServiceControlFramesAreAnswered) {
  Start();
  WaitConnected();
  svc.Cmd(R"("cmd":"ping","data":"xyz")");
  ASSERT_TRUE(svc.Wait("frames", "\"conn\":0"));
  auto f = (svc.List("frames", "\"conn\":0"))[0];
  // The service's ping is answered with a pong, opcode 10, echoing its 3 bytes.
  EXPECT_EQ(*f.Get("opcode")->GetInt64(), 10);
  EXPECT_EQ(*f.Get("len")->GetInt64(), 3);
  svc.Cmd(R"("cmd":"close","code":4001,"reason":"bye")");
  ASSERT_TRUE(svc.Wait("closed", "\"conn\":0"));
  auto frames = svc.List("frames", "\"conn\":0");
  // The close code the service sent is echoed back.
  EXPECT_EQ(*frames.back().Get("close_code")->GetInt64(), 4001);
  WaitConnected(2);
  svc.Cmd(R"("cmd":"raw","hex":"8300")");  // a reserved opcode
  ASSERT_TRUE(svc.Wait("closed", "\"conn\":1"));
  frames = svc.List("frames", "\"conn\":1");
  // A frame with a reserved opcode ends the connection with 1002, and the channel dials again.
  EXPECT_EQ(*frames.back().Get("close_code")->GetInt64(), 1002);
  WaitConnected(3);
}

TEST_F(ChannelTest, BackoffDoublesToThirtySecondsAndResetsAfterAHealthyConnection) {
  // A fake clock for uptimes and a recording wait: the channel's own durations, no real waiting.
  std::atomic<int64_t> offset_ms{0};
  // This resets to the default timing, so the real backoff steps and healthyMin are in force.
  w.Timing = WSTiming{};
  w.Timing.pingInterval = 1h;
  // Only uptimes use this clock, so advancing offset_ms stretches a connection without waiting.
  w.Timing.now = [&] { return base::Clock::now() + std::chrono::milliseconds(offset_ms.load()); };
  std::mutex waits_mu;
  std::vector<base::Duration> waits;
  // Five failing dials, then connections of 59.6 s, 59.6 s and 60 s.
  base::Event fifth, go;
  w.Timing.sleep = [&](const base::Context&, base::Duration d) {
    size_t n;
    {
      std::lock_guard lock(waits_mu);
      waits.push_back(d);
      n = waits.size();
    }
    // The fifth wait holds until the service accepts again, so the sixth dial succeeds. Doubling
    // 16 s gives 30 s there.
    if (n == 5) {
      fifth.Set();
      go.Wait();
    }
    return true;
  };
  svc.Cmd(R"("cmd":"ws","mode":"refuse","status":403)");
  Start();
  ASSERT_TRUE(fifth.WaitFor(30s));
  svc.Cmd(R"("cmd":"ws","mode":"accept")");
  go.Set();
  const int64_t lengths[] = {59600, 59600, 60000};
  for (int i = 0; i < 3; i++) {
    WaitConnected(i + 1);
    // The offset is advanced while connection i is up, so its end time minus its start includes
    // the added length.
    offset_ms += lengths[i];
    svc.Cmd(fmt::format(R"("cmd":"drop","conn":{})", i));
  }
  WaitConnected(4);
  Stop();
  auto lines = rec.Matching("WARN websocket disconnected; reconnecting");
  ASSERT_GE(lines.size(), 8u);
  // Dials refused by status 403 wait 1, 2, 4, 8 and 16 s. 59.6 s rounds to 1m0s but stays below
  // the limit. 60 s resets the next wait to 1 s.
  const char* want[] = {
      "uptime=0s backoff=1s",    "uptime=0s backoff=2s",   "uptime=0s backoff=4s",
      "uptime=0s backoff=8s",    "uptime=0s backoff=16s",
      "uptime=1m0s backoff=30s",  // 59.6 s is logged 1m0s but keeps the backoff
      "uptime=1m0s backoff=30s", "uptime=1m0s backoff=1s",  // 60 s resets it
  };
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_TRUE(lines[i].ends_with(want[i])) << lines[i];
  }
  EXPECT_TRUE(lines[0].starts_with(
      "WARN websocket disconnected; reconnecting error=\"dial: websocket: bad handshake\""))
      << lines[0];
  std::lock_guard lock(waits_mu);
  ASSERT_GE(waits.size(), 8u);
  EXPECT_EQ(waits[5], 30s);
  EXPECT_EQ(waits[7], 1s);
}

TEST_F(ChannelTest, FailingAddressesAreRetriedForEver) {
  struct Case {
    std::string base, error;
  } cases[] = {
      {"h.example/api", "error=\"unsupported API base scheme \\\"\\\"\""},
      {"http://127.0.0.1:1/api", "error=\"dial: dial tcp 127.0.0.1:1: connection refused\""},
  };
  for (const auto& c : cases) {
    LogRecorder r;
    WSConn one;
    one.BaseURL = c.base;
    one.Logger = r.logger();
    std::vector<base::Duration> waits;
    auto [cctx, ccancel] = base::WithCancel(base::Context::Background());
    // The seventh wait cancels and returns false, so Run leaves its loop and returns ctx's
    // Canceled error.
    one.Timing.sleep = [&, &ccancel = ccancel](const base::Context&, base::Duration d) {
      waits.push_back(d);
      if (waits.size() == 7) ccancel();
      return waits.size() < 7;
    };
    EXPECT_TRUE(base::Is(one.Run(cctx), base::Canceled));
    // A missing scheme and a refused port are retried the same way, and the waits reach the 30 s
    // cap.
    EXPECT_EQ(waits, (std::vector<base::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
    auto lines = r.All();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0],
              "WARN websocket disconnected; reconnecting " + c.error + " uptime=0s backoff=1s");
  }
}

TEST_F(ChannelTest, HandshakeLimitEndsADialToASilentService) {
  svc.Cmd(R"("cmd":"ws","mode":"silent")");
  w.Timing.handshakeTimeout = 200ms;
  Start();
  auto lines = rec.WaitFor("WARN websocket disconnected");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("i/o timeout"), std::string::npos) << lines[0];
  // A handshake that times out counts as a failed dial: it has zero uptime and the first backoff.
  EXPECT_TRUE(lines[0].ends_with("uptime=0s backoff=10ms")) << lines[0];
}

TEST_F(ChannelTest, ShutdownClosesWithoutACloseFrameAndLeavesNothingBehind) {
  w.Timing.pingInterval = 20ms;
  w.Handler = [&](const base::Context& jctx, const JobRequest&, const auto&) {
    (void)jctx.Wait();  // runs until its connection ends
    // Both handlers run until their connection's context ends, so they show that shutdown ends
    // them.
    return base::Result<std::string>{"", jctx.Err()};
  };
  w.ModelsHandler = [&](const base::Context& jctx, const std::string&, const std::string&,
                        const std::string&) -> base::Result<ModelsAnswer> {
    (void)jctx.Wait();
    return {{}, jctx.Err()};
  };
  // Warm up what lives for the whole process (the shared timer thread) before counting.
  {
    // The shared timer thread starts here and stays up, so it is not counted as left behind.
    auto t = base::AfterFunc(1ms, [] {});
  }
  const int threads = testsupport::ThreadCount();
  const int fds = testsupport::FdCount();
  Start();
  WaitConnected();
  Send(R"({"type":"job_request","job_id":"j1","runtime_id":"r1","provider":"claude"})");
  Send(R"({"type":"models_request","request_id":"q1","runtime_id":"r1","provider":"claude"})");
  ASSERT_EQ(rec.WaitFor("INFO job started").size(), 1u);
  ASSERT_TRUE(svc.Wait("frames", "\"conn\":0"));  // a ping went out
  Stop();
  EXPECT_TRUE(base::Is(run_err, base::Canceled));
  // Run breaks at cancellation before logging, so no disconnect warning appears.
  EXPECT_TRUE(rec.Matching("WARN websocket disconnected").empty());
  ASSERT_TRUE(svc.Wait("closed", "\"conn\":0"));
  auto c0 = (svc.List("conns"))[0];
  // 1006 at the service means the socket closed without a close frame, as the opcode 8 check below
  // confirms.
  EXPECT_EQ(*c0.Get("close_code")->GetInt64(), 1006);
  for (const auto& f : svc.List("frames", "\"conn\":0")) {
    EXPECT_NE(*f.Get("opcode")->GetInt64(), 8);
  }
  EXPECT_EQ(testsupport::ThreadCount(), threads);
  EXPECT_EQ(testsupport::FdCount(), fds);
  // The running job fails with its context's error and logs once.
  EXPECT_EQ(rec.Matching("ERROR job failed"),
            std::vector<std::string>{
                "ERROR job failed job_id=j1 keepalives=0 error=\"context canceled\""});
}

// A hostile service: many jobs, half of which run until their connection ends, a dropped
// connection, and a flood of noise while the daemon shuts down. Every job ends exactly once (a
// completion or a failure in the log), and Run returns with nothing left behind.
TEST_F(ChannelTest, JobsThroughADropAndAShutdownDuringAFloodEachEndOnce) {
  constexpr int kJobs = 60;
  w.Handler = [&](const base::Context& jctx, const JobRequest& job, const auto& onDelta) {
    // Odd-numbered jobs wait for their connection to end, so the first half end at the drop and
    // the second half at shutdown. Even-numbered jobs finish at once.
    if (std::stoi(job.JobID.substr(1)) % 2 == 1) {
      (void)jctx.Wait();  // ends with its connection
      return base::Result<std::string>{"", jctx.Err()};
    }
    for (int i = 0; i < 3; i++) onDelta("piece");
    return base::Result<std::string>{"done", {}};
  };
  {
    auto t = base::AfterFunc(1ms, [] {});
  }
  const int threads = testsupport::ThreadCount();
  const int fds = testsupport::FdCount();
  Start();
  WaitConnected();
  auto sendJobs = [&](int from, int to) {
    for (int j = from; j < to; j++) {
      Send(fmt::format(R"({{"type":"job_request","job_id":"j{}","runtime_id":"r1"}})", j));
    }
  };
  sendJobs(0, kJobs / 2);
  ASSERT_EQ(rec.WaitFor("INFO job started", kJobs / 2).size(), static_cast<size_t>(kJobs / 2));
  svc.Cmd(R"("cmd":"drop","conn":0)");
  WaitConnected(2);
  sendJobs(kJobs / 2, kJobs);
  ASSERT_EQ(rec.WaitFor("INFO job started", kJobs).size(), static_cast<size_t>(kJobs));
  svc.Cmd(R"("cmd":"flood","conn":1,"text":"{\"type\":\"noise\"}","count":20000)");
  ASSERT_GE(rec.WaitFor("DEBUG ignoring ws message", 100).size(), 100u);
  auto start = base::Clock::now();
  Stop();
  // Shutdown ends within 20 s even while the reader is busy with the flood.
  EXPECT_LT(base::Clock::now() - start, 20s);
  EXPECT_TRUE(base::Is(run_err, base::Canceled));
  std::map<std::string, int> ends;
  for (const auto& l : rec.All()) {
    for (const char* prefix : {"INFO job completed job_id=", "ERROR job failed job_id=",
                               "WARN complete write failed job_id="}) {
      std::string_view p = prefix;
      if (!l.starts_with(p)) continue;
      // The id is the text between the prefix and the next space.
      ends[l.substr(p.size(), l.find(' ', p.size()) - p.size())]++;
    }
  }
  EXPECT_EQ(ends.size(), static_cast<size_t>(kJobs));
  // Each job has exactly one end: a completion, a failure, or a failed completion write.
  for (const auto& [id, n] : ends) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(testsupport::ThreadCount(), threads);
  EXPECT_EQ(testsupport::FdCount(), fds);
}

TEST_F(ChannelTest, ShutdownDuringTheBackoffWaitReturnsAtOnce) {
  // The one-hour wait proves that cancelling interrupts the backoff sleep rather than letting it
  // run out.
  w.Timing.initialBackoff = 1h;
  svc.Cmd(R"("cmd":"ws","mode":"refuse","status":401)");
  Start();
  ASSERT_EQ(rec.WaitFor("WARN websocket disconnected").size(), 1u);
  auto start = base::Clock::now();
  Stop();
  EXPECT_LT(base::Clock::now() - start, 10s);
  EXPECT_TRUE(base::Is(run_err, base::Canceled));
  // Only the single disconnect line is logged: cancelling during the wait produces no further
  // warning.
  EXPECT_EQ(rec.Matching("WARN").size(), 1u);
}

}  // namespace
}  // namespace brenlow::hivra
