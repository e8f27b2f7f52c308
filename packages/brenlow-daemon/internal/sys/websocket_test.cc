#include "internal/sys/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/text.h"
#include "internal/sys/https.h"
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

// Both ways of handing a message over (copied, or owned and masked where it lies) give the same
// frames and the same bytes.
TEST_P(WebSocketTest, MessagesGoOutAsMaskedFramesOfAtMost4096Bytes) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  struct Case {
    size_t size;
    bool owned;
    std::vector<int64_t> frames;  // payload sizes
  };
  std::vector<int64_t> big(24, 4096);
  big.push_back(1696);
  const Case cases[] = {{10, false, {10}},       {4096, false, {4096}}, {4097, false, {4096, 1}},
                        {100000, false, big},    {0, false, {0}},       {10, true, {10}},
                        {4097, true, {4096, 1}}, {100000, true, big}};
  auto body = [](size_t i, size_t size) {
    std::string t(size, ' ');
    for (size_t k = 0; k < size; k++) t[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    return t;
  };
  std::vector<int64_t> want;
  std::vector<bool> first;
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    ASSERT_FALSE(c.owned ? ws->WriteText(body(i, c.size))
                         : ws->WriteText(std::string_view(body(i, c.size))));
    for (size_t k = 0; k < c.frames.size(); k++) {
      want.push_back(c.frames[k]);
      first.push_back(k == 0);
    }
  }
  ASSERT_TRUE(svc.Wait("messages", fmt::format("\"count\":{}", std::size(cases))));
  auto msgs = svc.List("messages");
  ASSERT_EQ(msgs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(*msgs[i].Get("text")->GetString(), body(i, cases[i].size)) << "message " << i;
  }
  auto frames = svc.List("frames", "\"conn\":0");
  ASSERT_EQ(frames.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const auto& f = frames[i];
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    EXPECT_EQ(Int(f, "len"), want[i]);
    EXPECT_EQ(Int(f, "opcode"), first[i] ? 1 : 0);  // text, then continuation
    EXPECT_EQ(*f.Get("fin")->GetBool(), i + 1 == want.size() || first[i + 1]);
    EXPECT_TRUE(*f.Get("masked")->GetBool());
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

// The next read's error, waiting for it at most a generous bound; the connection is closed when
// the read is still waiting then, so that the reader ends either way.
base::Error ReadErrorWithin(WebSocket& ws, base::Duration bound, bool* in_time) {
  base::Error err;
  base::Event done;
  std::thread reader([&] {
    for (;;) {
      auto m = ws.Read();
      if (m.err) {
        err = m.err;
        break;
      }
    }
    done.Set();
  });
  *in_time = done.WaitFor(bound);
  if (!*in_time) ws.Close();
  reader.join();
  return err;
}

// The peer keeps its TCP connection open after the closing handshake: the read ends with the
// close frame all the same, and the answer carries the peer's code, or nothing when it sent none.
TEST_P(WebSocketTest, APeersCloseFrameIsAnsweredAndEndsTheReadAtOnce) {
  struct Case {
    const char* cmd;
    int code;
    const char* reason;
    int64_t answer_len;  // 2: the code without the reason; 0: an empty close frame
  } cases[] = {
      {R"("cmd":"close","code":4000,"reason":"going away now")", 4000, "going away now", 2},
      {R"("cmd":"close","code":1001)", 1001, "", 2},
      {R"("cmd":"close")", 1005, "", 0},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.cmd);
    auto ws = MustDial(svc);
    ASSERT_TRUE(ws);
    svc.Cmd(R"("cmd":"linger")");
    svc.Cmd(c.cmd);
    bool in_time = false;
    auto err = ReadErrorWithin(*ws, 20s, &in_time);
    EXPECT_TRUE(in_time) << "the read waited for the peer to close TCP";
    const auto* ce = base::As<CloseError>(err);
    ASSERT_NE(ce, nullptr) << err.Message();
    EXPECT_EQ(ce->code(), c.code);
    EXPECT_EQ(ce->reason(), c.reason);
    // Writes fail from here on, with the same error.
    EXPECT_EQ(ws->WriteText("late").Message(), err.Message());
    const std::string conn = "\"conn\":" + std::to_string(i);
    ASSERT_TRUE(svc.Wait("frames", conn));
    auto frames = svc.List("frames", conn);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Int(frames[0], "opcode"), 8);
    EXPECT_EQ(Int(frames[0], "len"), c.answer_len);
    if (c.answer_len) {
      EXPECT_EQ(Int(frames[0], "close_code"), c.code);
    }
  }
}

// Frames that break the protocol end the read at once (the peer holds TCP open), with a close
// frame that says why.
TEST_P(WebSocketTest, ProtocolViolationsAreClosedWith1002AndTheReason) {
  struct Case {
    const char* hex;
    int code;
    const char* reason;
  } cases[] = {
      {"8300", 1002, "reserved opcode 3"},
      {"81810000000061", 1002, "masked frame from the server"},
      {"c10161", 1002, "reserved bits set"},
      {"0901610901", 1002, "fragmented control frame"},
      {"800161", 1002, "continuation frame without a message"},
      {"017e0001", 1002, "frame length not in its shortest form"},
      {"8801ff", 1002, "close frame with a 1-byte payload"},
      {"880203ed", 1002, "invalid close code 1005"},
      // A length with the top bit set is refused at the header, not waited for.
      {"817f8000000000000000", 1002, "frame length with the top bit set"},
      {"817fffffffffffffffff", 1002, "frame length with the top bit set"},
      // Beyond the read limit, also refused at the header.
      {"817f7fffffffffffffff", 1009, ""},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.hex);
    auto ws = MustDial(svc);
    ASSERT_TRUE(ws);
    svc.Cmd(R"("cmd":"linger")");
    svc.Cmd(std::string(R"("cmd":"raw","hex":")") + c.hex + "\"");
    bool in_time = false;
    auto err = ReadErrorWithin(*ws, 20s, &in_time);
    EXPECT_TRUE(in_time) << "the read waited for the peer";
    if (c.code == 1009) {
      EXPECT_TRUE(base::Is(err, ErrMessageTooBig)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), std::string("websocket: protocol error: ") + c.reason);
    }
    const std::string conn = "\"conn\":" + std::to_string(i);
    ASSERT_TRUE(svc.Wait("frames", conn));
    auto frames = svc.List("frames", conn);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Int(frames[0], "close_code"), c.code);
    EXPECT_EQ(*frames[0].Get("close_reason")->GetString(), c.reason);
  }
}

// What a message holds is for its reader to judge: bytes that are not UTF-8 in a text message
// arrive as they came, and the connection goes on.
TEST_P(WebSocketTest, TextThatIsNotUtf8IsDeliveredAsItCame) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  svc.Cmd(R"("cmd":"raw","hex":"810361ff62")");
  svc.Cmd(R"("cmd":"send","text":"next")");
  auto m = ws->Read();
  ASSERT_FALSE(m.err) << m.err.Message();
  EXPECT_EQ(m.value,
            "a\xff"
            "b");
  m = ws->Read();
  ASSERT_FALSE(m.err) << m.err.Message();
  EXPECT_EQ(m.value, "next");
  ASSERT_FALSE(ws->WriteText("still here"));
  ASSERT_TRUE(svc.Wait("messages"));
  EXPECT_EQ(Int(svc.List("frames", "\"conn\":0")[0], "opcode"), 1);  // no close frame
}

// An answer that accepts the upgrade with an extension or a subprotocol that was never asked for
// fails the dial.
TEST_P(WebSocketTest, AnUpgradeWithAnUnaskedExtensionOrSubprotocolFails) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"Sec-WebSocket-Extensions: permessage-deflate",
       "websocket handshake: extension \"permessage-deflate\" was not offered"},
      {"Sec-WebSocket-Protocol: chat",
       "websocket handshake: subprotocol \"chat\" was not requested"},
  };
  for (const auto& c : cases) {
    svc.Cmd(std::string(R"("cmd":"ws","mode":"accept","headers":[")") + c.header + "\"]");
    auto ws = WebSocket::Dial(base::Context::Background(), WsUrl(svc));
    EXPECT_EQ(ws.err.Message(), c.want);
  }
  svc.Cmd(R"("cmd":"ws","mode":"accept")");
  EXPECT_TRUE(MustDial(svc));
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

// Bytes that the kernel holds for this connection: those our socket has not had acknowledged and
// those the peer's socket holds unread (from /proc/net/tcp; loopback, IPv4).
size_t KernelQueued(int service_port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the heading
  size_t total = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues;
    in >> sl >> local >> remote >> st >> queues;
    if (st != "01") continue;  // established only
    auto port = [](const std::string& addr) {
      return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16);
    };
    const size_t tx = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    const size_t rx = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    if (port(remote) == service_port) total += tx;  // ours
    if (port(local) == service_port) total += rx;   // the service's
  }
  return total;
}

// Pings until one misses its deadline, which happens once the socket takes nothing more.
base::Error PingUntilOneFails(WebSocket& ws) {
  base::Error err;
  for (auto until = base::Clock::now() + 60s; !err && base::Clock::now() < until;) {
    err = ws.Ping(300ms);
  }
  return err;
}

// The peer stops reading for longer than a ping's deadline while a writer streams: the ping is
// dropped and reported, and nothing else happens. Once the peer reads again, every message arrives
// whole and in order, and the connection goes on.
TEST_P(WebSocketTest, BackPressureBeyondAPingsDeadlineEndsNothing) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  svc.Cmd(R"("cmd":"pause")");
  constexpr size_t kMessage = 64 * 1024, kGiveUp = size_t{1} << 30;
  auto body = [](int i) {
    std::string t = fmt::format("{}:", i);
    t.resize(kMessage, static_cast<char>('a' + i % 26));
    return t;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  base::Error write_err;
  std::thread writer([&] {
    for (int i = 0; !stop && static_cast<size_t>(i) * kMessage < kGiveUp; i++) {
      // Both ways of handing a message over, the owned one masked where it lies.
      if ((write_err = i % 2 ? ws->WriteText(body(i)) : ws->WriteText(std::string_view(body(i))))) {
        return;
      }
      ++written;
    }
  });
  const auto ping_err = PingUntilOneFails(*ws);
  EXPECT_TRUE(base::Is(ping_err, ErrPingTimeout)) << ping_err.Message();
  stop = true;
  svc.Cmd(R"("cmd":"resume")");
  writer.join();
  ASSERT_FALSE(write_err) << write_err.Message();
  const int n = written.load();
  ASSERT_TRUE(svc.Wait("messages", fmt::format("\"count\":{},\"timeout_ms\":60000", n)));
  auto msgs = svc.List("messages");
  ASSERT_EQ(msgs.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(*msgs[i].Get("text")->GetString(), body(i)) << "message " << i;
  }
  // The connection lives on both ways.
  EXPECT_FALSE(ws->Ping(15s));
  EXPECT_FALSE(ws->WriteText("after"));
  svc.Cmd(R"("cmd":"send","text":"hello")");
  auto m = ws->Read();
  ASSERT_FALSE(m.err) << m.err.Message();
  EXPECT_EQ(m.value, "hello");
  EXPECT_TRUE((svc.List("conns"))[0].Get("open")->GetBool().value_or(false));
}

// A write reports success only once the socket has taken the whole message: while the peer reads
// nothing, the messages reported written fit in what the kernel holds for the connection; those
// still queued when the connection is closed fail, each to its own writer.
TEST_P(WebSocketTest, AWriteSucceedsOnlyOnceTheSocketHasTakenAllOfIt) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  svc.Cmd(R"("cmd":"pause")");
  constexpr int kWriters = 4;
  constexpr size_t kMessage = 16 * 1024;
  std::atomic<size_t> succeeded{0};
  std::vector<base::Error> last(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      const std::string body(kMessage, static_cast<char>('a' + w));
      while (!(last[w] = ws->WriteText(body))) {
        if (++succeeded * kMessage > (size_t{1} << 30)) return;
      }
    });
  }
  const auto ping_err = PingUntilOneFails(*ws);
  ASSERT_TRUE(base::Is(ping_err, ErrPingTimeout)) << ping_err.Message();
  // Nothing moves now: the socket is full and every writer waits.
  const size_t reported = succeeded.load() * kMessage;
  const size_t held = KernelQueued(svc.port()) + Int(svc.List("conns")[0], "unread");
  EXPECT_GT(held, 0u);
  // Over TLS the service may also hold the start of a record that it cannot decrypt yet.
  const size_t record = GetParam() ? 17 * 1024 : 0;
  EXPECT_LE(reported, held + record) << "writes reported done that the socket never took";
  ws->Close();
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; w++) {
    EXPECT_TRUE(base::Is(last[w], ErrWebSocketClosed)) << w << ": " << last[w].Message();
  }
  EXPECT_EQ(succeeded.load() * kMessage, reported);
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

// The payload sizes of the frames that WriteText makes of a message of n bytes.
std::vector<int64_t> FramesOf(size_t n) {
  std::vector<int64_t> sizes;
  do {
    sizes.push_back(static_cast<int64_t>(std::min<size_t>(n, 4096)));
    n -= static_cast<size_t>(sizes.back());
  } while (n > 0);
  return sizes;
}

// Checks that the data frames of the first connection are, in order, the frames of messages of
// these sizes, each message's frames one after the other (control frames may lie between).
void ExpectFramesOfMessages(brenlow::testing::FakeService& svc, const std::vector<size_t>& sizes) {
  std::vector<Value> data;
  for (auto& f : svc.List("frames", "\"conn\":0")) {
    if (Int(f, "opcode") < 8) data.push_back(std::move(f));
  }
  size_t i = 0;
  for (size_t m = 0; m < sizes.size(); m++) {
    const auto want = FramesOf(sizes[m]);
    for (size_t k = 0; k < want.size(); k++, i++) {
      SCOPED_TRACE(::testing::Message() << "message " << m << ", frame " << k);
      ASSERT_LT(i, data.size());
      EXPECT_EQ(Int(data[i], "len"), want[k]);
      EXPECT_EQ(Int(data[i], "opcode"), k == 0 ? 1 : 0);
      EXPECT_EQ(*data[i].Get("fin")->GetBool(), k + 1 == want.size());
      EXPECT_TRUE(*data[i].Get("masked")->GetBool());
    }
  }
  EXPECT_EQ(data.size(), i);
}

// Messages written together (WriteTexts) or made piece by piece (WriteTextInParts) go out as the
// same frames as WriteText's, with the same bytes, also when the parts are made in pieces of odd
// sizes and a message spans many socket writes.
TEST_P(WebSocketTest, MessagesWrittenTogetherOrInPartsAreFramedAsWriteTextFramesThem) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  auto body = [](size_t i, size_t size) {
    std::string t(size, ' ');
    for (size_t k = 0; k < size; k++) t[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    return t;
  };
  const size_t part = 256 * 1024;  // what the connection sends at a time
  struct Case {
    size_t size;
    size_t piece;  // how much each call of the maker appends
  };
  const Case in_parts[] = {{0, 1},           {10, 3},           {4096, 4096},
                           {4097, 1000},     {part, 7},         {part + 1, 65536},
                           {3 * part, part}, {1000003, 300000}, {2 * part, 1 << 30}};
  std::vector<std::string> want;
  std::vector<size_t> sizes;
  // Three messages at once, the middle one empty and the last one longer than a frame.
  const std::vector<std::string> together = {body(100, 300), "", body(101, 9000)};
  std::vector<std::string_view> views(together.begin(), together.end());
  ASSERT_FALSE(ws->WriteTexts(views));
  for (const auto& t : together) {
    want.push_back(t);
    sizes.push_back(t.size());
  }
  for (size_t i = 0; i < std::size(in_parts); i++) {
    const auto& c = in_parts[i];
    const std::string text = body(i, c.size);
    size_t at = 0;
    ASSERT_FALSE(ws->WriteTextInParts([&](std::string& out) {
      const size_t n = std::min(c.piece, text.size() - at);
      out.append(text, at, n);
      at += n;
      return at < text.size();
    })) << "case "
        << i;
    want.push_back(text);
    sizes.push_back(c.size);
  }
  ASSERT_TRUE(svc.Wait("messages", fmt::format("\"count\":{}", want.size())));
  auto msgs = svc.List("messages");
  ASSERT_EQ(msgs.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_TRUE(*msgs[i].Get("text")->GetString() == want[i]) << "message " << i;
  }
  ExpectFramesOfMessages(svc, sizes);
}

// Writers that come while a message is being written in parts wait for its end: their messages
// come after it, whole, and none inside it; pings may go between its frames.
TEST_P(WebSocketTest, WritersDuringAMessageInPartsFollowIt) {
  auto ws = MustDial(svc);
  ASSERT_TRUE(ws);
  constexpr int kWriters = 4, kEach = 20;
  constexpr size_t kLong = 3 * 1024 * 1024;
  std::atomic<int> started{0};
  base::Event go;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      go.Wait();
      started++;
      for (int i = 0; i < kEach; i++) {
        EXPECT_FALSE(ws->WriteText(fmt::format("{}:{}:{}", w, i, std::string(i * 100, 'w'))));
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    while (!stop) {
      if (ws->Ping(15s)) break;
    }
  });
  size_t made = 0;
  ASSERT_FALSE(ws->WriteTextInParts([&](std::string& out) {
    if (made == 0) {
      out += "long:";
      made = out.size();
      go.Set();
      return true;
    }
    // Every writer has begun before most of the message is made.
    while (made > kLong / 4 && started < kWriters) std::this_thread::yield();
    const size_t n = std::min<size_t>(5000, kLong - made);
    out.append(n, 'L');
    made += n;
    return made < kLong;
  }));
  for (auto& t : writers) t.join();
  stop = true;
  pinger.join();
  ASSERT_TRUE(svc.Wait("messages", fmt::format("\"count\":{}", 1 + kWriters * kEach)));
  auto msgs = svc.List("messages");
  ASSERT_EQ(msgs.size(), static_cast<size_t>(1 + kWriters * kEach));
  const std::string_view first = *msgs[0].Get("text")->GetString();
  EXPECT_EQ(first.size(), kLong);
  EXPECT_TRUE(first.starts_with("long:"));
  EXPECT_EQ(first.find_first_not_of('L', 5), std::string_view::npos);
  std::vector<size_t> sizes{kLong};
  std::vector<int> next(kWriters, 0);
  for (size_t m = 1; m < msgs.size(); m++) {
    const std::string_view t = *msgs[m].Get("text")->GetString();
    auto parts = base::Split(t, ":");
    ASSERT_EQ(parts.size(), 3u) << t.substr(0, 40);
    int w = std::stoi(parts[0]), i = std::stoi(parts[1]);
    EXPECT_EQ(i, next[w]++) << "writer " << w << " out of order";
    EXPECT_EQ(parts[2], std::string(static_cast<size_t>(i) * 100, 'w'));
    sizes.push_back(t.size());
  }
  ExpectFramesOfMessages(svc, sizes);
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

TEST(WebSocket, DialErrorsShowTheAddressByTheInstalledRule) {
  SetShownAddressRule([](const std::string& url) { return "<" + url + ">"; });
  auto ws = WebSocket::Dial(base::Context::Background(), "ws:///x?token=secret");
  SetShownAddressRule(nullptr);
  EXPECT_EQ(ws.err.Message(), "websocket: missing host in <ws:///x?token=secret>");
}

}  // namespace
}  // namespace brenlow::sys
