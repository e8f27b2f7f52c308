#include "internal/sys/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/text.h"
#include "testdata/fakeservice/fakeservice.h"

namespace brenlow::sys {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// The service's address of its job channel in ws or wss form.
std::string WsUrl(const brenlow::testing::FakeService& svc, const std::string& query = "") {
  std::string base = svc.base();
  base.replace(0, base.find(':'), base.starts_with("https") ? "wss" : "ws");
  return base + "/brenlow/ws" + query;
}

std::unique_ptr<WebSocket> MustDial(const brenlow::testing::FakeService& svc,
                                    WebSocketOptions opts = {}) {
  auto ws = WebSocket::Dial(base::Context::Background(), WsUrl(svc), opts);
  EXPECT_FALSE(ws.err) << ws.err.Message();
  return std::move(ws.value);
}

int64_t Int(const Value& v, const char* name) {
  auto* m = v.Get(name);
  return m && m->GetInt64() ? *m->GetInt64() : -1;
}

class WebSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  // Other tests of this program change the trusted certificates.
  void SetUp() override { brenlow::testing::TrustTestCa(); }
  brenlow::testing::FakeService svc{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(WebSocketTest, MessagesGoOutAsMaskedFramesOfAtMost4096Bytes) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  struct Case {
    size_t size;
    std::vector<int64_t> frames;  // payload sizes
  };
  const Case cases[] = {
      {10, {10}}, {4096, {4096}}, {4097, {4096, 1}}, {100000, std::vector<int64_t>(24, 4096)}};
  std::vector<int64_t> want;
  for (const auto& c : cases) {
    ASSERT_FALSE(ws->WriteText(std::string(c.size, 'a')));
    want.insert(want.end(), c.frames.begin(), c.frames.end());
  }
  want.push_back(1696);  // the rest of the 100000 bytes
  ASSERT_TRUE(svc.Wait("messages", "\"count\":4"));
  auto msgs = svc.List("messages");
  ASSERT_EQ(msgs.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(msgs[i].Get("text")->GetString()->size(), cases[i].size);
  }
  auto frames = svc.List("frames", "\"conn\":0");
  ASSERT_EQ(frames.size(), want.size());
  size_t i = 0;
  for (const auto& c : cases) {
    for (size_t k = 0; k < c.frames.size() + (c.size == 100000 ? 1 : 0); k++, i++) {
      const auto& f = frames[i];
      SCOPED_TRACE(::testing::Message() << "frame " << i);
      EXPECT_EQ(Int(f, "len"), want[i]);
      EXPECT_EQ(Int(f, "opcode"), k == 0 ? 1 : 0);  // text, then continuation
      bool last = k + 1 == c.frames.size() + (c.size == 100000 ? 1 : 0);
      EXPECT_EQ(*f.Get("fin")->GetBool(), last);
      EXPECT_TRUE(*f.Get("masked")->GetBool());
    }
  }
}

TEST_P(WebSocketTest, HandshakeCarriesOnlyTheGivenHeaders) {
  WebSocketOptions opts;
  opts.headers = {{"Authorization", "Bearer k1"}, {"X-Extra", "v"}};
  auto ws = MustDial(svc, opts);
  ASSERT_TRUE(ws);
  auto conns = svc.List("conns");
  ASSERT_EQ(conns.size(), 1u);
  const auto& c = conns[0];
  EXPECT_EQ(*c.Get("url")->GetString(), "/api/brenlow/ws");
  const auto* h = c.Get("headers");
  EXPECT_EQ(*h->Get("authorization")->GetString(), "Bearer k1");
  EXPECT_EQ(*h->Get("x-extra")->GetString(), "v");
  EXPECT_EQ(*h->Get("host")->GetString(), "127.0.0.1:" + std::to_string(svc.port()));
  EXPECT_EQ(*h->Get("sec-websocket-version")->GetString(), "13");
  EXPECT_EQ(h->Get("sec-websocket-extensions"), nullptr);  // no compression offered
  EXPECT_EQ(h->Get("sec-websocket-protocol"), nullptr);
  EXPECT_EQ(h->Get("user-agent"), nullptr);
}

TEST_P(WebSocketTest, ReadLimitIsExactAndAnOversizedMessageIsClosedWith1009) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  svc.Cmd(R"("cmd":"send","json":{"type":"big"},"pad_to":4194304)");
  auto msg = ws->Read();
  ASSERT_FALSE(msg.err) << msg.err.Message();
  EXPECT_EQ(msg.value.size(), 4194304u);

  svc.Cmd(R"("cmd":"send","json":{"type":"big"},"pad_to":4194305)");
  msg = ws->Read();
  EXPECT_TRUE(base::Is(msg.err, ErrMessageTooBig)) << msg.err.Message();
  ASSERT_TRUE(svc.Wait("closed", "\"conn\":0"));
  auto c = (svc.List("conns"))[0];
  EXPECT_EQ(Int(c, "close_code"), 1009);  // the peer got our close frame, not a reset
  EXPECT_EQ(*c.Get("close_reason")->GetString(), "");
  // Later reads keep failing the same way.
  EXPECT_TRUE(base::Is(ws->Read().err, ErrMessageTooBig));
}

TEST_P(WebSocketTest, BinaryMessagesAreReadToo) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  svc.Cmd(R"("cmd":"send","text":"{\"a\":1}","binary":true)");
  auto msg = ws->Read();
  ASSERT_FALSE(msg.err);
  EXPECT_EQ(msg.value, "{\"a\":1}");
}

TEST_P(WebSocketTest, PingsOfThePeerAreAnsweredWithTheSamePayload) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  // Nobody calls Read: the connection answers all the same.
  svc.Cmd(R"("cmd":"ping","data":"abc")");
  ASSERT_TRUE(svc.Wait("frames", "\"conn\":0"));
  auto f = (svc.List("frames", "\"conn\":0"))[0];
  EXPECT_EQ(Int(f, "opcode"), 10);
  EXPECT_EQ(Int(f, "len"), 3);
  EXPECT_TRUE(*f.Get("masked")->GetBool());
}

TEST_P(WebSocketTest, OwnPingsAreWrittenAndPongsCounted) {
  // Declared before the connection, so that they outlive its I/O thread, which calls the handler.
  std::atomic<int> pongs{0};
  base::Event got;
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  ws->SetPongHandler([&] {
    if (++pongs == 2) got.Set();
  });
  ASSERT_FALSE(ws->Ping(15s));
  ASSERT_FALSE(ws->Ping(15s));
  ASSERT_TRUE(got.WaitFor(20s));
  auto f = (svc.List("frames", "\"conn\":0"))[0];
  EXPECT_EQ(Int(f, "opcode"), 9);
  EXPECT_EQ(Int(f, "len"), 0);
}

TEST_P(WebSocketTest, CloseFramesOfThePeerAreEchoedWithTheirCode) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  svc.Cmd(R"("cmd":"close","code":4000,"reason":"going away now")");
  auto msg = ws->Read();
  const auto* ce = base::As<CloseError>(msg.err);
  ASSERT_NE(ce, nullptr) << msg.err.Message();
  EXPECT_EQ(ce->code(), 4000);
  EXPECT_EQ(ce->reason(), "going away now");
  ASSERT_TRUE(svc.Wait("closed", "\"conn\":0"));
  auto frames = svc.List("frames", "\"conn\":0");
  ASSERT_EQ(frames.size(), 1u);
  const auto& f = frames[0];
  EXPECT_EQ(Int(f, "opcode"), 8);
  EXPECT_EQ(Int(f, "close_code"), 4000);
  EXPECT_EQ(Int(f, "len"), 2);  // the code without the reason
}

TEST_P(WebSocketTest, ProtocolViolationsAreClosedWith1002) {
  const char* bad[] = {
      "8300",            // reserved opcode 3
      "81810000000061",  // a masked frame from the server
      "c10161",          // RSV1 set without an extension
      "0901610901",      // a fragmented ping
      "800161",          // a continuation with nothing to continue
  };
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(bad[i]);
    auto ws = MustDial(svc);
    ASSERT_TRUE(ws);
    svc.Cmd(std::string(R"("cmd":"raw","hex":")") + bad[i] + "\"");
    auto msg = ws->Read();
    EXPECT_TRUE(msg.err);
    ASSERT_TRUE(svc.Wait("closed", "\"conn\":" + std::to_string(i)));
    auto frames = svc.List("frames", "\"conn\":" + std::to_string(i));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(Int(frames.back(), "close_code"), 1002);
  }
}

TEST_P(WebSocketTest, CloseEndsAPendingReadAndLaterWritesWithoutACloseFrame) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  base::Error read_err;
  std::thread reader([&] { read_err = ws->Read().err; });
  ws->Close();
  reader.join();
  EXPECT_TRUE(base::Is(read_err, ErrWebSocketClosed)) << read_err.Message();
  EXPECT_TRUE(base::Is(ws->WriteText("x"), ErrWebSocketClosed));
  EXPECT_TRUE(ws->Ping(1s));
  ws->Close();  // a second time is harmless
  ASSERT_TRUE(svc.Wait("closed", "\"conn\":0"));
  auto c = (svc.List("conns"))[0];
  EXPECT_EQ(Int(c, "close_code"), 1006);
  EXPECT_TRUE(svc.List("frames", "\"conn\":0").empty());
}

// A reader busy with a flood while the connection is closed from another thread: its reads must
// still end, whatever point the close reaches (reading paused for a full queue, or a read that has
// just completed).
TEST_P(WebSocketTest, CloseEndsAReaderThatIsKeepingUpWithAFlood) {
  WebSocketOptions opts;
  opts.read_limit = 64;  // the queue is full after a few messages, so reading pauses often
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto ws = MustDial(svc, opts);
    ASSERT_TRUE(ws);
    svc.Cmd(R"("cmd":"flood","text":"0123456789","count":5000)");
    std::atomic<int> got{0};
    base::Event done;
    base::Error read_err;
    std::thread reader([&] {
      for (;;) {
        auto m = ws->Read();
        if (m.err) {
          read_err = m.err;
          break;
        }
        ++got;
      }
      done.Set();
    });
    const auto until = base::Clock::now() + 20s;
    while (got.load() < 20 + round * 7 % 50 && base::Clock::now() < until) {
      std::this_thread::yield();
    }
    ws->Close();
    if (!done.WaitFor(20s)) {
      ADD_FAILURE() << "the reader is still waiting after Close";
      reader.detach();
      (void)ws.release();  // the stuck reader still uses it
      return;
    }
    reader.join();
    EXPECT_TRUE(base::Is(read_err, ErrWebSocketClosed)) << read_err.Message();
  }
}

TEST_P(WebSocketTest, ConcurrentWritersAndPingsKeepEveryMessageWhole) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  constexpr int kWriters = 6, kEach = 60;
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    while (!stop) {
      if (ws->Ping(15s)) break;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++) {
        std::string body = fmt::format("{}:{}:", w, i);
        body.append(static_cast<size_t>((w * 7919 + i * 104729) % 12000), 'a' + w);
        EXPECT_FALSE(ws->WriteText(body));
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  pinger.join();
  ASSERT_TRUE(svc.Wait("messages", fmt::format("\"count\":{}", kWriters * kEach)));
  std::vector<int> next(kWriters, 0);
  for (const auto& m : svc.List("messages")) {
    const std::string_view t = *m.Get("text")->GetString();
    auto parts = base::Split(t, ":");
    ASSERT_EQ(parts.size(), 3u);
    int w = std::stoi(parts[0]), i = std::stoi(parts[1]);
    EXPECT_EQ(i, next[w]++) << "writer " << w << " out of order";
    EXPECT_EQ(parts[2], std::string(static_cast<size_t>((w * 7919 + i * 104729) % 12000), 'a' + w));
  }
}

TEST_P(WebSocketTest, APingPastItsDeadlineShutsTheConnectionDown) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  svc.Cmd(R"("cmd":"pause")");
  // A write far larger than the socket buffers stalls while the peer does not read.
  base::Error write_err;
  std::thread writer([&] { write_err = ws->WriteText(std::string(64 << 20, 'x')); });
  // Pings slip in between the frames of the write until the socket buffers are full.
  base::Error ping_err;
  for (auto until = base::Clock::now() + 30s; !ping_err && base::Clock::now() < until;) {
    auto start = base::Clock::now();
    ping_err = ws->Ping(300ms);
    if (ping_err) {
      EXPECT_GE(base::Clock::now() - start, 300ms);
    }
  }
  EXPECT_EQ(ping_err.Message(), "websocket: ping write timeout");
  writer.join();
  EXPECT_TRUE(write_err);
  EXPECT_TRUE(ws->Read().err);
}

// Writes are queued for the connection's thread, which writes them in batches: a flood of small
// messages from one writer arrives whole, in order, none lost.
TEST_P(WebSocketTest, AFloodOfSmallMessagesArrivesWholeAndInOrder) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; i++) {
    ASSERT_FALSE(ws->WriteText(fmt::format("{}:{}", i, std::string(i % 300, 'z'))));
  }
  ASSERT_TRUE(svc.Wait("messages", fmt::format("\"count\":{}", kCount)));
  auto msgs = svc.List("messages");
  ASSERT_EQ(msgs.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; i++) {
    ASSERT_EQ(*msgs[i].Get("text")->GetString(),
              fmt::format("{}:{}", i, std::string(i % 300, 'z')));
  }
  EXPECT_EQ(svc.List("frames", "\"conn\":0").size(), static_cast<size_t>(kCount));
}

// A writer may run ahead of the socket only by a bounded amount: once the peer stops reading, a
// flood of small writes comes to a halt instead of queuing without end, and the shutdown after a
// ping's deadline ends the waiting write with the shutdown's error, as it does every later one.
TEST_P(WebSocketTest, WritesWaitWhenThePeerStopsReadingAndFailWithTheShutdown) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  svc.Cmd(R"("cmd":"pause")");
  constexpr size_t kMessage = 16 * 1024, kGiveUp = size_t{512} << 20;
  std::atomic<size_t> accepted{0};
  base::Error write_err;
  std::thread writer([&] {
    const std::string body(kMessage, 'w');
    while (accepted < kGiveUp) {
      if ((write_err = ws->WriteText(body))) return;
      accepted += kMessage;
    }
  });
  base::Error ping_err;
  for (auto until = base::Clock::now() + 30s; !ping_err && base::Clock::now() < until;) {
    ping_err = ws->Ping(300ms);
  }
  writer.join();
  EXPECT_EQ(ping_err.Message(), "websocket: ping write timeout");
  EXPECT_EQ(write_err.Message(), "websocket: ping write timeout");
  // What the kernel's socket buffers take, and the connection's own allowance; far from the lot.
  EXPECT_LT(accepted.load(), size_t{64} << 20);
  EXPECT_EQ(ws->WriteText("late").Message(), "websocket: ping write timeout");
}

TEST_P(WebSocketTest, RefusedUpgradeIsABadHandshake) {
  svc.Cmd(R"("cmd":"ws","mode":"refuse","status":401)");
  auto ws = WebSocket::Dial(base::Context::Background(), WsUrl(svc));
  EXPECT_EQ(ws.err.Message(), "websocket: bad handshake");
}

TEST_P(WebSocketTest, HandshakeLimitCoversASilentPeer) {
  svc.Cmd(R"("cmd":"ws","mode":"silent")");
  WebSocketOptions opts;
  opts.handshake_timeout = 300ms;
  auto start = base::Clock::now();
  auto ws = WebSocket::Dial(base::Context::Background(), WsUrl(svc), opts);
  auto took = base::Clock::now() - start;
  EXPECT_TRUE(ws.err);
  EXPECT_NE(ws.err.Message().find("i/o timeout"), std::string::npos) << ws.err.Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

TEST_P(WebSocketTest, ContextEndsADialAtOnce) {
  svc.Cmd(R"("cmd":"ws","mode":"silent")");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto timer = base::AfterFunc(100ms, [&cancel = cancel] { cancel(); });
  auto start = base::Clock::now();
  auto ws = WebSocket::Dial(ctx, WsUrl(svc));
  EXPECT_TRUE(base::Is(ws.err, base::Canceled)) << ws.err.Message();
  EXPECT_LT(base::Clock::now() - start, 10s);
}

TEST(WebSocket, GoesDirectWhateverTheProxyVariablesSay) {
  brenlow::testing::FakeService svc;
  const char* names[] = {"http_proxy", "https_proxy", "all_proxy",
                         "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:9", 1);
  auto ws = WebSocket::Dial(base::Context::Background(), WsUrl(svc));
  for (const char* n : names) ::unsetenv(n);
  ASSERT_FALSE(ws.err) << ws.err.Message();
  EXPECT_TRUE(svc.Wait("conns"));
}

TEST(WebSocket, CertificatesOfAnUntrustedAuthorityAreRefused) {
  brenlow::testing::FakeService svc(true);
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);  // trust nothing
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  auto ws = WebSocket::Dial(base::Context::Background(), WsUrl(svc));
  ::unsetenv("SSL_CERT_DIR");
  brenlow::testing::TrustTestCa();
  EXPECT_TRUE(ws.err.Message().starts_with("tls: ")) << ws.err.Message();
  EXPECT_NE(ws.err.Message().find("certificate"), std::string::npos) << ws.err.Message();
  EXPECT_EQ(svc.List("conns").size(), 0u);
}

TEST(WebSocket, DialErrors) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:1/x", "websocket: unsupported scheme \"http\""},
      {"ws://127.0.0.1:1/x", "dial tcp 127.0.0.1:1: connection refused"},
      {"ws:///x", "websocket: missing host in ws:///x"},
  };
  for (const auto& c : cases) {
    auto ws = WebSocket::Dial(base::Context::Background(), c.url);
    EXPECT_EQ(ws.err.Message(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace brenlow::sys
