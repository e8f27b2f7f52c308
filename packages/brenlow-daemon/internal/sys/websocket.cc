// The only translation unit that includes Beast and Asio's networking (they compile slowly). See
// websocket.h.
//
// Asio and Beast carry the connection up to the upgrade: name resolution, TCP connect, TLS and the
// HTTP exchange, all bounded by tcp_stream's expiry (async operations only). From the upgrade on,
// the frames are ours, read and written on the connection's own io_context thread; the public
// calls hand work to that thread and wait for the outcome. Owning the framing gives us what a
// library's websocket stream would not:
// - a ping, pong or close frame that cannot get onto the socket before its deadline is simply
//   dropped; back-pressure never tears the socket down;
// - writes queued while the socket is busy leave together in one gathered write, and each writer
//   is woken when its own message has been handed to the socket or has failed;
// - the peer's close frame, an oversized message and a protocol violation end the read at once,
//   with the close frame sent and the rest drained until the peer closes (or a bound passes), so
//   that the peer sees our close and not a reset;
// - message content is never judged: a text message with bytes that are not UTF-8 is delivered
//   as it came, for its reader to decode.
#include "internal/sys/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <thread>

#include "internal/base/text.h"
#include "internal/sys/fd.h"
#include "internal/sys/https.h"

namespace brenlow::sys {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

const base::Error ErrMessageTooBig = base::New("websocket: read limit exceeded");
const base::Error ErrWebSocketClosed = base::New("websocket: use of closed connection");
const base::Error ErrPingTimeout = base::New("websocket: ping write timeout");

CloseError::CloseError(int code, std::string reason)
    : ErrorNode(reason.empty() ? fmt::format("websocket: close {}", code)
                               : fmt::format("websocket: close {}: {}", code, reason),
                nullptr),
      code_(code),
      reason_(std::move(reason)) {}

struct WebSocket::Impl {
  virtual ~Impl() = default;
};

namespace {

const base::Error ErrBadHandshake = base::New("websocket: bad handshake");
const base::Error ErrTimeout = base::New("i/o timeout");

// How long the closing handshake may take, once our close frame is out (or could not go), before
// the socket is closed.
constexpr auto kCloseLimit = std::chrono::seconds(5);
// Deadlines of the frames that the connection writes by itself.
constexpr auto kPongDeadline = std::chrono::seconds(1);
constexpr auto kCloseDeadline = std::chrono::seconds(1);
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kFramePayload = 4096;
// An owned message up to this size is copied while it is masked (one buffer per frame); a larger
// one is masked in place, its frame headers apart.
constexpr std::size_t kCopyOwnedBelow = 16 * 1024;
// Buffers per gathered write (the system's limit is IOV_MAX, 1024 on Linux and macOS).
constexpr int kMaxIov = 512;
// Gathered writes in a row before the I/O thread looks at its other work.
constexpr int kWriteRounds = 16;
// A message written in parts (WriteTextInParts) goes to the socket this many payload bytes at a
// time (whole frames), with at most kPartsInFlight parts made and not yet taken by the socket.
constexpr std::size_t kPartBytes = 64 * kFramePayload;
constexpr std::size_t kPartsInFlight = 4;

constexpr std::uint8_t kOpText = 0x1, kOpClose = 0x8, kOpPing = 0x9, kOpPong = 0xA;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // macOS: Asio sets SO_NOSIGPIPE on its sockets
#endif

struct Address {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // "80", "443" or as given
  std::string authority;  // the Host header: host[:port] as written
  std::string target;     // path and query
};

base::Result<Address> ParseAddress(const std::string& url) {
  Address a;
  auto colon = url.find("://");
  if (colon == std::string::npos)
    return {{}, base::New("websocket: malformed address " + ShownAddress(url))};
  std::string scheme = base::ToLower(url.substr(0, colon));
  if (scheme == "wss") {
    a.tls = true;
  } else if (scheme != "ws") {
    return {{}, base::New("websocket: unsupported scheme " + base::Quote(scheme))};
  }
  std::string rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  a.authority = rest.substr(0, end);
  rest = end == std::string::npos ? "" : rest.substr(end);
  if (auto at = a.authority.rfind('@'); at != std::string::npos) a.authority.erase(0, at + 1);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  a.target = rest.empty() || rest[0] == '?' ? "/" + rest : rest;
  const std::string& auth = a.authority;
  std::string port;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string::npos) return {{}, base::New("websocket: malformed host " + auth)};
    a.host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return {{}, base::New("websocket: malformed host " + auth)};
      port = auth.substr(close + 2);
    }
  } else if (auto c = auth.rfind(':'); c != std::string::npos) {
    a.host = auth.substr(0, c);
    port = auth.substr(c + 1);
  } else {
    a.host = auth;
  }
  if (a.host.empty()) return {{}, base::New("websocket: missing host in " + ShownAddress(url))};
  a.port = port.empty() ? (a.tls ? "443" : "80") : port;
  return {std::move(a), {}};
}

std::string EcText(const error_code& ec) {
  if (ec == beast::error::timeout) return ErrTimeout.Message();
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

base::Error EcError(std::string_view step, const error_code& ec) {
  return base::New(fmt::format("{}: {}", step, EcText(ec)));
}

std::string Base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

void RandomBytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  std::random_device rd;  // the system's entropy all the same, should OpenSSL's pool fail
  for (std::size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(rd());
}

// A fresh masking key per frame, from the system's entropy, drawn in blocks per thread.
void MaskKey(unsigned char key[4]) {
  thread_local unsigned char pool[256];
  thread_local std::size_t pos = sizeof pool;
  if (pos == sizeof pool) {
    RandomBytes(pool, sizeof pool);
    pos = 0;
  }
  std::memcpy(key, pool + pos, 4);
  pos += 4;
}

// dst[i] = src[i] ^ key[i % 4]; dst may be src.
void Mask(char* dst, const char* src, std::size_t n, const unsigned char key[4]) {
  std::uint64_t k8;
  unsigned char kk[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&k8, kk, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k8;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; i++) dst[i] = static_cast<char>(src[i] ^ key[i % 4]);
}

// Writes a masked frame header for a payload of n bytes (at most 65535) and returns the key.
std::size_t PutHeader(char* w, std::uint8_t first, std::size_t n, unsigned char key[4]) {
  std::size_t h = 0;
  w[h++] = static_cast<char>(first);
  if (n < 126) {
    w[h++] = static_cast<char>(0x80 | n);
  } else {
    w[h++] = static_cast<char>(0x80 | 126);
    w[h++] = static_cast<char>(n >> 8);
    w[h++] = static_cast<char>(n & 0xff);
  }
  MaskKey(key);
  std::memcpy(w + h, key, 4);
  return h + 4;
}

constexpr std::size_t HeaderSize(std::size_t n) { return n < 126 ? 6 : 8; }

// One piece of a frame on its way out; frame_start marks the first piece of each frame, where a
// control frame may be put in between.
struct Seg {
  const char* p;
  std::size_t n;
  bool frame_start;
};

// One message or control frame on its way to the socket. A data message belongs to the writer
// that waits for it (on the writer's stack); a control frame belongs to the connection.
struct Item {
  std::vector<Seg> segs;
  std::size_t seg = 0, off = 0;  // how much the socket has taken
  bool committed = false;        // in a TLS write that is under way: its bytes cannot be taken back
  std::uint8_t kind = 0;         // 0 for data, else the control opcode

  // data, under the connection's write lock once queued
  std::string wire, headers;
  // A copy's frames (EncodeCopy): not filled beforehand, unlike a string, and kept when the item
  // is used again.
  std::unique_ptr<char[]> copy;
  std::size_t copy_size = 0;
  std::condition_variable cv;
  bool done = false;
  base::Error err;

  // control, I/O thread only
  std::uint64_t id = 0;
  std::promise<base::Error>* ping_done = nullptr;
  std::optional<net::steady_timer> timer;

  bool Started() const { return committed || seg > 0 || off > 0; }
  // Part of a frame has been written, so nothing may come between it and the rest.
  bool MidFrame() const {
    if (seg >= segs.size()) return false;
    return off > 0 || (seg > 0 && !segs[seg].frame_start);
  }
};

// Frames each text as one text message, all of them into one buffer, copying them masked; every
// frame is one buffer of the writes. With opens or ends false the single text is the start, a
// middle or the end of a message that is written in parts: its first frame is a continuation
// frame, its last is not final.
void EncodeCopy(Item& it, std::span<const std::string_view> texts, bool opens = true,
                bool ends = true) {
  auto frames_of = [](std::size_t n) {
    return n == 0 ? 1 : (n + kFramePayload - 1) / kFramePayload;
  };
  std::size_t total = 0, count = 0;
  for (std::string_view text : texts) {
    const std::size_t n = text.size(), frames = frames_of(n);
    total += n;
    count += frames;
    for (std::size_t f = 0; f < frames; f++) {
      total += HeaderSize(std::min(kFramePayload, n - f * kFramePayload));
    }
  }
  if (it.copy_size < total) {
    it.copy.reset(new char[total]);
    it.copy_size = total;
  }
  it.segs.reserve(it.segs.size() + count);
  char* w = it.copy.get();
  for (std::string_view text : texts) {
    const std::size_t n = text.size(), frames = frames_of(n);
    for (std::size_t f = 0; f < frames; f++) {
      const std::size_t from = f * kFramePayload, len = std::min(kFramePayload, n - from);
      const std::uint8_t first =
          (f == 0 && opens ? kOpText : 0) | (f + 1 == frames && ends ? 0x80 : 0);
      unsigned char key[4];
      const std::size_t h = PutHeader(w, first, len, key);
      Mask(w + h, text.data() + from, len, key);
      it.segs.push_back({w, h + len, true});
      w += h + len;
    }
  }
}

void EncodeCopy(Item& it, std::string_view text) { EncodeCopy(it, std::span(&text, 1)); }

// Frames an owned message: a large one is masked where it lies and its frame headers are kept
// apart, so that it is never copied.
void EncodeOwned(Item& it, std::string&& text) {
  if (text.size() < kCopyOwnedBelow) return EncodeCopy(it, text);
  it.wire = std::move(text);
  const std::size_t n = it.wire.size();
  const std::size_t frames = (n + kFramePayload - 1) / kFramePayload;
  it.headers.resize(frames * HeaderSize(kFramePayload));
  it.segs.reserve(2 * frames);
  char* h = it.headers.data();
  for (std::size_t f = 0; f < frames; f++) {
    const std::size_t from = f * kFramePayload, len = std::min(kFramePayload, n - from);
    const std::uint8_t first = (f == 0 ? kOpText : 0) | (f + 1 == frames ? 0x80 : 0);
    unsigned char key[4];
    const std::size_t hs = PutHeader(h, first, len, key);
    Mask(it.wire.data() + from, it.wire.data() + from, len, key);
    it.segs.push_back({h, hs, true});
    it.segs.push_back({it.wire.data() + from, len, false});
    h += hs;
  }
}

bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// What every connection shares, whatever its stream type.
class ConnBase : public WebSocket::Impl {
 public:
  virtual ~ConnBase() = default;
  virtual base::Result<std::string> Read() = 0;
  virtual base::Error Write(std::string_view text) = 0;
  virtual base::Error Write(std::string&& text) = 0;
  virtual base::Error Write(std::span<const std::string_view> texts) = 0;
  virtual base::Error WriteInParts(const std::function<bool(std::string&)>& next) = 0;
  virtual base::Error Ping(base::Duration deadline) = 0;
  virtual void Close() = 0;

  void SetPongHandler(std::function<void()> fn) {
    auto p = std::make_shared<const std::function<void()>>(std::move(fn));
    std::lock_guard lock(pong_mu_);
    pong_ = std::move(p);
  }

 protected:
  void OnPong() {
    std::shared_ptr<const std::function<void()>> fn;
    {
      std::lock_guard lock(pong_mu_);
      fn = pong_;
    }
    if (fn && *fn) (*fn)();
  }

 private:
  std::mutex pong_mu_;
  std::shared_ptr<const std::function<void()>> pong_;
};

template <typename Stream>
class Conn final : public ConnBase {
 public:
  Conn(const WebSocketOptions& opts, Address addr)
      : opts_(opts),
        addr_(std::move(addr)),
        tls_(MakeTlsContext()),
        work_(net::make_work_guard(ioc_)),
        resolver_(ioc_),
        stream_(MakeStream()),
        dial_timer_(ioc_),
        close_timer_(ioc_),
        rbuf_(new char[kReadChunk]) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Conn() override {
    Close();
    work_.reset();
    thread_.join();
  }

  // Runs the dial on the I/O thread; blocks until it has finished. CancelDial() ends it early.
  base::Error Dial() {
    std::promise<base::Error> done;
    auto fut = done.get_future();
    net::post(ioc_, [this, &done] {
      dial_done_ = &done;
      deadline_ =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.handshake_timeout);
      dial_timer_.expires_at(deadline_);
      dial_timer_.async_wait([this](error_code ec) {
        if (!ec) resolver_.cancel();  // name resolution is not covered by the stream's expiry
      });
      try {
        resolver_.async_resolve(
            addr_.host, addr_.port,
            [this](error_code ec, tcp::resolver::results_type r) { OnResolve(ec, std::move(r)); });
      } catch (const boost::system::system_error& e) {
        // The resolver's first use starts its thread; refused at a limit on threads, the dial
        // fails instead of the exception ending the I/O thread, and the process with it.
        FinishDial(
            base::New(fmt::format("dial tcp: lookup {}: {}", addr_.host, e.code().message())));
      }
    });
    return fut.get();
  }

  // Stops a dial in progress (the context ended).
  void CancelDial() {
    net::post(ioc_, [this] {
      if (!dial_done_) return;
      dial_cancelled_ = true;
      resolver_.cancel();
      error_code ec;
      Socket().close(ec);
    });
  }

  void StartReading() {
    net::post(ioc_, [this] {
      Parse();  // what arrived with the upgrade's answer
      ReadMore();
    });
  }

  base::Result<std::string> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !queue_.empty() || read_err_; });
    if (queue_.empty()) return {{}, read_err_};
    std::string msg = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= msg.size();
    if (paused_ && queued_bytes_ < PauseLimit()) {
      paused_ = false;
      net::post(ioc_, [this] { ReadMore(); });
    }
    return {std::move(msg), {}};
  }

  base::Error Write(std::string_view text) override {
    Item it;
    EncodeCopy(it, text);
    return Send(it);
  }

  base::Error Write(std::string&& text) override {
    Item it;
    EncodeOwned(it, std::move(text));
    return Send(it);
  }

  base::Error Write(std::span<const std::string_view> texts) override {
    if (texts.empty()) return {};
    Item it;
    EncodeCopy(it, texts);
    return Send(it);
  }

  // The message's parts are made on this thread and queued one by one while the I/O thread sends
  // the ones before; writers that come meanwhile wait in held_ until the last part is queued, so
  // that no other message goes out inside this one. Control frames may still go between frames.
  base::Error WriteInParts(const std::function<bool(std::string&)>& next) override {
    std::lock_guard one_at_a_time(parts_mu_);
    {
      std::lock_guard lock(wmu_);
      if (write_err_) return write_err_;
      parts_open_ = true;
    }
    std::array<Item, kPartsInFlight> parts;
    std::size_t queued = 0, waited = 0;
    base::Error err;
    // Waits until the oldest part not yet waited for has been taken (or has failed).
    auto wait_oldest = [&] {
      Item& it = parts[waited++ % kPartsInFlight];
      std::unique_lock lock(wmu_);
      it.cv.wait(lock, [&] { return it.done; });
      if (!err) err = it.err;
    };
    std::string text;  // made and not yet framed: text[pos, size)
    std::size_t pos = 0;
    bool more = true;
    while (!err) {
      while (more && text.size() - pos <= kPartBytes) more = next(text);
      const std::size_t take = std::min(text.size() - pos, kPartBytes);
      const bool last = !more && pos + take == text.size();
      if (queued - waited == kPartsInFlight) {
        wait_oldest();
        if (err) break;
      }
      Item& it = parts[queued % kPartsInFlight];
      it.segs.clear();
      it.seg = it.off = 0;
      it.done = false;
      it.err = {};
      const std::string_view part = std::string_view(text).substr(pos, take);
      EncodeCopy(it, std::span(&part, 1), queued == 0, last);
      pos += take;
      if (pos > text.size() / 2) {  // the framed front is dropped without copying much
        text.erase(0, pos);
        pos = 0;
      }
      {
        std::lock_guard lock(wmu_);
        if (write_err_) {
          err = write_err_;
          break;
        }
        in_.push_back(&it);
        queued++;
        if (last) ReleaseHeld();
        if (!io_active_) {
          io_active_ = true;
          net::post(ioc_, [this] { Pump(); });
        }
      }
      if (last) break;
    }
    {
      std::lock_guard lock(wmu_);
      if (parts_open_) ReleaseHeld();
    }
    while (waited < queued) wait_oldest();
    return err;
  }

  base::Error Ping(base::Duration deadline) override {
    std::promise<base::Error> done;
    auto fut = done.get_future();
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline);
    net::post(ioc_, [this, &done, until] {
      if (closed_ || closing_) {
        done.set_value(closed_ ? shutdown_err_ : close_err_);
        return;
      }
      QueueControl(kOpPing, {}, until, &done);
    });
    return fut.get();
  }

  void Close() override {
    if (std::this_thread::get_id() == thread_.get_id()) return Shutdown(ErrWebSocketClosed);
    std::promise<void> done;
    auto fut = done.get_future();
    net::post(ioc_, [this, &done] {
      Shutdown(ErrWebSocketClosed);
      done.set_value();
    });
    fut.wait();
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // One TLS context per connection: it reads the trusted certificates (the system's, or those
  // that SSL_CERT_FILE / SSL_CERT_DIR name) as they are at this moment.
  static std::optional<ssl::context> MakeTlsContext() {
    if constexpr (!kTls) {
      return std::nullopt;
    } else {
      std::optional<ssl::context> tls(std::in_place, ssl::context::tls_client);
      error_code ec;
      tls->set_default_verify_paths(ec);
      tls->set_verify_mode(ssl::verify_peer);
      return tls;
    }
  }

  Stream MakeStream() {
    if constexpr (!kTls) {
      return Stream(ioc_);
    } else {
      return Stream(ioc_, *tls_);
    }
  }

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_).socket(); }

  std::size_t PauseLimit() const { return opts_.read_limit ? opts_.read_limit : (4u << 20); }

  // ---- dial, on the I/O thread ----

  void FinishDial(base::Error err) {
    dial_timer_.cancel();
    if (err && dial_cancelled_) err = base::New("websocket: dial canceled");
    auto* done = std::exchange(dial_done_, nullptr);
    if (err) {
      closed_ = true;
      error_code ec;
      Socket().close(ec);
    }
    done->set_value(err);
  }

  void OnResolve(error_code ec, tcp::resolver::results_type results) {
    if (ec) {
      bool timed_out = ec == net::error::operation_aborted && !dial_cancelled_;
      return FinishDial(base::New(fmt::format("dial tcp: lookup {}: {}", addr_.host,
                                              timed_out ? ErrTimeout.Message() : EcText(ec))));
    }
    if (dial_cancelled_) return FinishDial(base::New("canceled"));
    auto& lowest = beast::get_lowest_layer(stream_);
    lowest.expires_at(deadline_);
    lowest.async_connect(results, [this](error_code ec, const tcp::endpoint& ep) {
      if (ec) {
        return FinishDial(
            base::New(fmt::format("dial tcp {}:{}: {}", addr_.host, addr_.port, EcText(ec))));
      }
      (void)ep;
      TuneSocket();
      if constexpr (kTls) {
        StartTls();
      } else {
        StartUpgrade();
      }
    });
  }

  void TuneSocket() {
    auto& sock = Socket();
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(net::socket_base::keep_alive(true), ec);
    sock.non_blocking(true, ec);  // our own gathered writes (sendmsg) never block the thread
    int fd = sock.native_handle();
    fd_ = fd;
    int idle = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(opts_.keepalive_idle).count());
    int intvl = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(opts_.keepalive_interval).count());
    int cnt = opts_.keepalive_count;
#ifdef __APPLE__
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#else
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#endif
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  }

  void StartTls() {
    if constexpr (kTls) {
      SSL* ssl_handle = stream_.native_handle();
      error_code not_ip;
      net::ip::make_address(addr_.host, not_ip);
      // SNI carries names only; the certificate check takes names and addresses alike.
      if (not_ip) SSL_set_tlsext_host_name(ssl_handle, addr_.host.c_str());
      SSL_set1_host(ssl_handle, addr_.host.c_str());
      stream_.async_handshake(ssl::stream_base::client, [this](error_code ec) {
        if (ec) {
          std::string text = EcText(ec);
          long verify = SSL_get_verify_result(stream_.native_handle());
          if (verify != X509_V_OK) {
            text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
          }
          return FinishDial(base::New("tls: " + text));
        }
        StartUpgrade();
      });
    }
  }

  // The upgrade of RFC 6455: no extension offered, no subprotocol asked for.
  void StartUpgrade() {
    unsigned char nonce[16];
    RandomBytes(nonce, sizeof nonce);
    key_ = Base64(nonce, sizeof nonce);
    req_.method(http::verb::get);
    req_.target(addr_.target);
    req_.version(11);
    req_.set(http::field::host, addr_.authority);
    req_.set(http::field::upgrade, "websocket");
    req_.set(http::field::connection, "Upgrade");
    req_.set(http::field::sec_websocket_key, key_);
    req_.set(http::field::sec_websocket_version, "13");
    for (const auto& [name, value] : opts_.headers) req_.set(name, value);
    http::async_write(stream_, req_, [this](error_code ec, std::size_t) {
      if (ec) return FinishDial(EcError("websocket handshake", ec));
      res_.emplace();
      http::async_read_header(stream_, hbuf_, *res_, [this](error_code ec, std::size_t) {
        if (ec) return FinishDial(EcError("websocket handshake", ec));
        if (auto err = CheckUpgrade(res_->get())) return FinishDial(err);
        // Bytes that came after the answer are the first frames.
        const auto data = hbuf_.data();
        rlen_ = net::buffer_copy(net::buffer(rbuf_.get(), kReadChunk), data);
        res_.reset();
        hbuf_.clear();
        hbuf_.shrink_to_fit();
        beast::get_lowest_layer(stream_).expires_never();
        FinishDial({});
      });
    });
  }

  base::Error CheckUpgrade(const http::response_header<>& res) {
    if (res.result() != http::status::switching_protocols) return ErrBadHandshake;
    auto bad = [](std::string_view why) {
      return base::New(fmt::format("websocket handshake: {}", why));
    };
    if (!beast::iequals(res[http::field::upgrade], "websocket")) {
      return bad("no upgrade to websocket in the answer");
    }
    if (!http::token_list(res[http::field::connection]).exists("upgrade")) {
      return bad("no \"Connection: upgrade\" in the answer");
    }
    std::string accept = key_ + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(accept.data()), accept.size(), digest);
    if (res[http::field::sec_websocket_accept] != Base64(digest, sizeof digest)) {
      return bad("wrong Sec-WebSocket-Accept");
    }
    // We offered none: the client must fail a connection that the server extended anyway.
    if (res.count(http::field::sec_websocket_extensions)) {
      return bad(fmt::format("extension {} was not offered",
                             base::Quote(std::string(res[http::field::sec_websocket_extensions]))));
    }
    if (res.count(http::field::sec_websocket_protocol)) {
      return bad(fmt::format("subprotocol {} was not requested",
                             base::Quote(std::string(res[http::field::sec_websocket_protocol]))));
    }
    return {};
  }

  // ---- reading, on the I/O thread ----

  void ReadMore() {
    if (closed_ || read_failed_ || read_pending_) return;
    if (!closing_) {
      std::lock_guard lock(mu_);
      if (queued_bytes_ >= PauseLimit()) {
        paused_ = true;
        return;
      }
    }
    if (rpos_ > 0) {  // keep the unparsed rest (a partial header or control frame) at the front
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rlen_ - rpos_);
      rlen_ -= rpos_;
      rpos_ = 0;
    }
    read_pending_ = true;
    stream_.async_read_some(net::buffer(rbuf_.get() + rlen_, kReadChunk - rlen_),
                            [this](error_code ec, std::size_t n) {
                              read_pending_ = false;
                              rlen_ += n;
                              OnRead(ec);
                            });
  }

  void OnRead(error_code ec) {
    if (closed_) return;  // Shutdown has told the readers
    if (closing_) {
      // Draining after the close frames: what comes now is not read, only waited out until the
      // peer closes its side.
      rpos_ = rlen_ = 0;
      if (ec) return Shutdown(close_err_);
      return ReadMore();
    }
    Parse();
    if (ec && !closing_) {
      read_failed_ = true;
      return PublishReadError(EcError("read", ec));
    }
    ReadMore();
  }

  // Takes every whole frame (and the payload of a data frame as it comes) out of the buffer.
  void Parse() {
    while (!closing_) {
      const auto* p = reinterpret_cast<const unsigned char*>(rbuf_.get()) + rpos_;
      const std::size_t avail = rlen_ - rpos_;
      if (in_payload_) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(avail, frame_left_));
        if (k == 0 && frame_left_ > 0) return;
        cur_.append(reinterpret_cast<const char*>(p), k);
        rpos_ += k;
        frame_left_ -= k;
        if (frame_left_ > 0) return;
        in_payload_ = false;
        if (frame_fin_) Deliver();
        continue;
      }
      if (avail < 2) return;
      const bool fin = p[0] & 0x80;
      const int op = p[0] & 0x0f;
      const bool control = op & 0x8;
      std::uint64_t len = p[1] & 0x7f;
      if (p[0] & 0x70) return Violation("reserved bits set");
      if (p[1] & 0x80) return Violation("masked frame from the server");
      if (op != 0 && op != 1 && op != 2 && op != kOpClose && op != kOpPing && op != kOpPong) {
        return Violation(fmt::format("reserved opcode {}", op));
      }
      if (control && !fin) return Violation("fragmented control frame");
      if (control && len > 125) return Violation("control frame longer than 125 bytes");
      std::size_t hdr = 2;
      if (len == 126) {
        if (avail < 4) return;
        len = std::uint64_t{p[2]} << 8 | p[3];
        hdr = 4;
        if (len < 126) return Violation("frame length not in its shortest form");
      } else if (len == 127) {
        if (avail < 10) return;
        len = 0;
        for (int i = 2; i < 10; i++) len = len << 8 | p[i];
        hdr = 10;
        if (len >> 63) return Violation("frame length with the top bit set");
        if (len < 65536) return Violation("frame length not in its shortest form");
      }
      if (control) {
        if (avail < hdr + len) return;
        std::string_view payload(reinterpret_cast<const char*>(p) + hdr, len);
        rpos_ += hdr + len;
        OnControl(op, payload);
        continue;
      }
      if (op == 0 && !in_msg_) return Violation("continuation frame without a message");
      if (op != 0 && in_msg_) return Violation("new message before the last one ended");
      if (opts_.read_limit && len > opts_.read_limit - cur_.size()) return TooBig();
      in_msg_ = true;
      in_payload_ = true;
      frame_left_ = len;
      frame_fin_ = fin;
      rpos_ += hdr;
    }
  }

  void Deliver() {
    in_msg_ = false;
    std::lock_guard lock(mu_);
    queued_bytes_ += cur_.size();
    queue_.push_back(std::move(cur_));
    cur_ = std::string();
    cv_.notify_all();
  }

  void OnControl(int op, std::string_view payload) {
    if (op == kOpPing) return QueueControl(kOpPong, payload, Clock() + kPongDeadline, nullptr);
    if (op == kOpPong) return OnPong();
    // A close frame: answered with its code (none when it carried none) and no reason.
    if (payload.size() == 1) return Violation("close frame with a 1-byte payload");
    int code = 1005;
    std::string reason;
    if (payload.size() >= 2) {
      code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
      if (!ValidCloseCode(code)) return Violation(fmt::format("invalid close code {}", code));
      reason.assign(payload.substr(2));
    }
    StartClose(payload.substr(0, std::min<std::size_t>(payload.size(), 2)),
               base::MakeError<CloseError>(code, std::move(reason)), /*fail_read_when_sent=*/true);
  }

  void Violation(const std::string& why) {
    std::string payload = {static_cast<char>(1002 >> 8), static_cast<char>(1002 & 0xff)};
    payload += why.substr(0, 123);
    StartClose(payload, base::New("websocket: protocol error: " + why),
               /*fail_read_when_sent=*/true);
  }

  // The read fails once the closing handshake has ended (the peer closes its side after its answer,
  // or kCloseLimit passes): the peer is still sending the message that is too big, and a socket
  // closed before it is done would answer with a reset, which loses the peer our close frame.
  void TooBig() {
    StartClose(std::string{static_cast<char>(1009 >> 8), static_cast<char>(1009 & 0xff)},
               ErrMessageTooBig, /*fail_read_when_sent=*/false);
  }

  void PublishReadError(base::Error err) {
    std::lock_guard lock(mu_);
    if (!read_err_) read_err_ = std::move(err);
    cv_.notify_all();
  }

  // ---- the closing handshake, on the I/O thread ----

  // From here on no message is read or written: the close frame goes out after the frame being
  // written (1 s to get onto the socket), then the rest is drained until the peer closes, for at
  // most kCloseLimit. Every write fails with err, and so does the read: as soon as the close
  // frame is out (fail_read_when_sent), else when the drain ends.
  void StartClose(std::string_view payload, base::Error err, bool fail_read_when_sent) {
    if (closing_ || closed_) return;
    closing_ = true;
    close_err_ = err;
    fail_read_when_sent_ = fail_read_when_sent;
    cur_.clear();
    cur_.shrink_to_fit();
    DropUnstarted(err);
    close_timer_.expires_after(kCloseLimit);
    close_timer_.async_wait([this](error_code ec) {
      if (!ec) Shutdown(close_err_);
    });
    QueueControl(kOpClose, payload, Clock() + kCloseDeadline, nullptr);
  }

  void OnCloseSent() {
    close_sent_ = true;
    if (fail_read_when_sent_) PublishReadError(close_err_);
    DropUnstarted(close_err_, /*also_started=*/true);
    if constexpr (!kTls) {
      error_code ec;
      Socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  // ---- writing ----

  static std::chrono::steady_clock::time_point Clock() { return std::chrono::steady_clock::now(); }

  // On the writer's thread: queues the message and waits until the socket has taken all of it,
  // or the writing failed first. No wake-up is posted while the I/O thread is at work anyway: it
  // takes everything queued before its next write.
  //
  // When nothing is being written at all (plain TCP), the writer offers the message to the socket
  // itself, without a trip through the I/O thread; writers that come meanwhile queue up behind it,
  // and whatever the socket does not take at once goes the usual way.
  base::Error Send(Item& it) {
    std::unique_lock lock(wmu_);
    if (write_err_) return write_err_;
    if (parts_open_) {  // after the message being written in parts
      held_.push_back(&it);
      it.cv.wait(lock, [&] { return it.done; });
      return it.err;
    }
    if constexpr (!kTls) {
      if (!io_active_) {
        io_active_ = direct_ = true;
        lock.unlock();
        const bool whole = SendDirect(it);
        lock.lock();
        direct_ = false;
        direct_cv_.notify_all();
        if (whole) {
          if (!in_.empty() || pump_wanted_) {
            PostPump();
          } else {
            io_active_ = false;
          }
          return {};
        }
        if (write_err_ && !it.Started()) {
          if (!in_.empty() || pump_wanted_) PostPump();
          return write_err_;
        }
        // The rest goes the usual way; begun, it is finished to the end of its frame even when
        // the connection began to close meanwhile, so that the peer never sees half a frame.
        in_.push_front(&it);
        PostPump();
        it.cv.wait(lock, [&] { return it.done; });
        return it.err;
      }
    }
    in_.push_back(&it);
    if (!io_active_) {
      io_active_ = true;
      net::post(ioc_, [this] { Pump(); });
    }
    it.cv.wait(lock, [&] { return it.done; });
    return it.err;
  }

  // Under wmu_: the message written in parts is queued whole (or given up), and the writers that
  // waited behind it follow it in their order.
  void ReleaseHeld() {
    parts_open_ = false;
    in_.insert(in_.end(), held_.begin(), held_.end());
    held_.clear();
  }

  // Under wmu_, with io_active_ kept: the I/O thread takes over.
  void PostPump() {
    pump_wanted_ = false;
    net::post(ioc_, [this] { Pump(); });
  }

  // Gathered sendmsgs of the message from the writer's thread, as long as the socket takes all
  // that is offered; true when it took the whole message. Failures are left for the I/O thread
  // to find and report.
  bool SendDirect(Item& it) {
    while (it.seg < it.segs.size()) {
      iovec iov[kMaxIov];
      int n_iov = 0;
      std::size_t offered = 0;
      for (std::size_t s = it.seg; s < it.segs.size() && n_iov < kMaxIov; s++) {
        iov[n_iov++] = {const_cast<char*>(it.segs[s].p), it.segs[s].n};
        offered += it.segs[s].n;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(n_iov);
      const ssize_t n = ::sendmsg(fd_, &msg, kSendFlags);
      if (n <= 0) return false;
      AdvanceItem(it, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < offered) return false;
    }
    return true;
  }

  // Moves an item's progress on by up to n bytes; returns what is left of n.
  static std::size_t AdvanceItem(Item& it, std::size_t n) {
    while (n > 0 && it.seg < it.segs.size()) {
      const std::size_t left = it.segs[it.seg].n - it.off;
      if (n < left) {
        it.off += n;
        return 0;
      }
      n -= left;
      it.seg++;
      it.off = 0;
    }
    return n;
  }

  // A control frame that the connection writes by itself. One that has not started to be written
  // by `until` is dropped: a ping's caller then learns it, a missed close frame ends the wait for
  // the peer.
  void QueueControl(std::uint8_t op, std::string_view payload,
                    std::chrono::steady_clock::time_point until, std::promise<base::Error>* done) {
    if (closed_ || close_sent_ || (closing_ && op != kOpClose)) {
      if (done) done->set_value(closed_ ? shutdown_err_ : close_err_);
      return;
    }
    auto owned = std::make_unique<Item>();
    Item* it = owned.get();
    it->kind = op;
    it->id = ++ctrl_seq_;
    it->ping_done = done;
    it->wire.resize(6 + payload.size());
    unsigned char key[4];
    const std::size_t h = PutHeader(it->wire.data(), 0x80 | op, payload.size(), key);
    Mask(it->wire.data() + h, payload.data(), payload.size(), key);
    it->segs.push_back({it->wire.data(), it->wire.size(), true});
    it->timer.emplace(ioc_);
    it->timer->expires_at(until);
    it->timer->async_wait([this, id = it->id](error_code ec) {
      if (!ec) OnControlDeadline(id);
    });
    ctrls_.emplace(it->id, std::move(owned));
    ctrl_.push_back(it);
    Pump();
  }

  void OnControlDeadline(std::uint64_t id) {
    auto found = ctrls_.find(id);
    if (found == ctrls_.end()) return;
    Item* it = found->second.get();
    // A frame already begun is finished whole (the stream would break otherwise); its caller
    // still learns that it missed the deadline.
    if (it->ping_done) std::exchange(it->ping_done, nullptr)->set_value(ErrPingTimeout);
    if (it->Started()) return;
    const bool was_close = it->kind == kOpClose;
    Unlink(it);
    ctrls_.erase(found);
    if (was_close) Shutdown(close_err_);
  }

  // Removes an item that the socket has not begun to take from the queues.
  void Unlink(Item* it) {
    for (auto* q : {&ctrl_, &out_}) {
      for (auto i = q->begin(); i != q->end(); ++i) {
        if (*i == it) {
          q->erase(i);
          return;
        }
      }
    }
  }

  // Writes until nothing waits, the socket is full (then its readiness continues), or a few
  // rounds have passed (then a posted call continues, so that reads are not held up).
  void Pump() {
    if (write_busy_ || closed_) return;
    {
      std::lock_guard lock(wmu_);
      if (direct_) {  // a writer has the socket; it posts this again when it is done
        pump_wanted_ = true;
        return;
      }
      io_active_ = true;
    }
    for (int round = 0; round < kWriteRounds; round++) {
      TakeQueued();
      if (out_.empty()) {
        std::lock_guard lock(wmu_);
        if (!in_.empty()) continue;
        io_active_ = false;
        return;
      }
      if constexpr (kTls) {
        return WriteTls();
      } else {
        if (!WritePlain()) return;
      }
    }
    net::post(ioc_, [this] { Pump(); });
  }

  // Moves what writers queued behind what is already on its way, and control frames in front of
  // every message not yet begun, but never into the middle of a frame.
  void TakeQueued() {
    {
      std::lock_guard lock(wmu_);
      if (!closing_) {
        out_.insert(out_.end(), in_.begin(), in_.end());
      } else {
        // Only a message that a writer began on the socket itself can be here now.
        for (Item* it : in_) {
          if (it->Started() && !close_sent_) {
            out_.push_front(it);
          } else {
            it->err = write_err_;
            it->done = true;
            it->cv.notify_one();
          }
        }
      }
      in_.clear();
    }
    if (ctrl_.empty() || (!out_.empty() && out_.front()->MidFrame())) return;
    auto pos = out_.begin();
    while (pos != out_.end() && (*pos)->kind != 0) ++pos;
    out_.insert(pos, ctrl_.begin(), ctrl_.end());
    ctrl_.clear();
  }

  // The buffers of the next write. While a control frame waits for the current frame to end,
  // only that frame's rest goes.
  template <typename Add>
  void Gather(Add add) {
    const bool frame_only = !ctrl_.empty() && !out_.empty() && out_.front()->MidFrame();
    int count = 0;
    for (Item* it : out_) {
      for (std::size_t s = it->seg; s < it->segs.size(); s++) {
        if (frame_only && s > it->seg && it->segs[s].frame_start) return;
        const std::size_t o = s == it->seg ? it->off : 0;
        add(it, it->segs[s].p + o, it->segs[s].n - o);
        if (++count == kMaxIov) return;
      }
      if (frame_only || it->kind == kOpClose) return;  // nothing follows a close frame
    }
  }

  // One gathered sendmsg. False when the socket is full (its readiness continues) or failed.
  bool WritePlain() {
    iovec iov[kMaxIov];
    int n_iov = 0;
    Gather([&](Item*, const char* p, std::size_t n) { iov[n_iov++] = {const_cast<char*>(p), n}; });
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(n_iov);
    const ssize_t n = ::sendmsg(fd_, &msg, kSendFlags);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) return true;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        write_busy_ = true;
        Socket().async_wait(tcp::socket::wait_write, [this](error_code ec) {
          write_busy_ = false;
          if (closed_) return;
          if (ec) return FailWrites(EcError("write", ec));
          Pump();
        });
        return false;
      }
      FailWrites(base::New("write: " + ErrnoText(e)));
      return false;
    }
    Advance(static_cast<std::size_t>(n));
    return true;
  }

  // One gathered write through TLS (which makes records of up to 16 KiB of it).
  void WriteTls() {
    tls_bufs_.clear();
    Gather([&](Item* it, const char* p, std::size_t n) {
      it->committed = true;
      tls_bufs_.emplace_back(p, n);
    });
    write_busy_ = true;
    stream_.async_write_some(tls_bufs_, [this](error_code ec, std::size_t n) {
      write_busy_ = false;
      for (Item* it : out_) it->committed = false;
      if (closed_) return FailWrites(shutdown_err_);
      if (ec) return FailWrites(EcError("write", ec));
      Advance(n);
      Pump();
    });
  }

  // The socket took n more bytes: items wholly taken are done, their writers woken.
  void Advance(std::size_t n) {
    bool woke = false;
    std::unique_lock<std::mutex> lock;
    while (!out_.empty()) {
      Item* it = out_.front();
      n = AdvanceItem(*it, n);
      if (it->seg < it->segs.size()) break;
      out_.pop_front();
      if (it->kind == 0) {
        if (!woke) lock = std::unique_lock(wmu_);
        woke = true;
        it->done = true;
        it->cv.notify_one();  // under the lock: the writer may destroy the item once it sees done
        continue;
      }
      if (it->ping_done) std::exchange(it->ping_done, nullptr)->set_value({});
      const bool was_close = it->kind == kOpClose;
      ctrls_.erase(it->id);
      if (was_close) {
        if (lock) lock.unlock();
        woke = false;
        OnCloseSent();
        return;
      }
    }
  }

  // Fails and removes every data message and ping that the socket has not begun to take (with
  // also_started, every one); one in a TLS write under way stays until that write ends.
  void DropUnstarted(const base::Error& err, bool also_started = false) {
    std::lock_guard lock(wmu_);
    if (!write_err_) write_err_ = err;
    auto fail = [&](Item* it) {
      it->err = err;
      it->done = true;
      it->cv.notify_one();
    };
    for (Item* it : in_) fail(it);
    in_.clear();
    for (Item* it : held_) fail(it);
    held_.clear();
    for (auto i = out_.begin(); i != out_.end();) {
      Item* it = *i;
      if (it->committed || (it->Started() && !also_started) || it->kind == kOpClose) {
        ++i;
        continue;
      }
      i = out_.erase(i);
      if (it->kind == 0) {
        fail(it);
      } else {
        if (it->ping_done) std::exchange(it->ping_done, nullptr)->set_value(err);
        ctrls_.erase(it->id);
      }
    }
    for (auto i = ctrl_.begin(); i != ctrl_.end();) {
      Item* it = *i;
      if (it->kind == kOpClose) {
        ++i;
        continue;
      }
      i = ctrl_.erase(i);
      if (it->ping_done) std::exchange(it->ping_done, nullptr)->set_value(err);
      ctrls_.erase(it->id);
    }
  }

  // Every queued and later write fails with err (the socket failed or was closed).
  void FailWrites(base::Error err) {
    DropUnstarted(err, /*also_started=*/true);
    for (auto i = out_.begin(); i != out_.end();) {  // close frames, when not in a write under way
      if ((*i)->committed) {
        ++i;
        continue;
      }
      ctrls_.erase((*i)->id);
      i = out_.erase(i);
    }
    for (Item* it : ctrl_) ctrls_.erase(it->id);
    ctrl_.clear();
    std::lock_guard lock(wmu_);
    io_active_ = false;
  }

  // Closes the socket without a close frame; pending operations fail with err.
  void Shutdown(base::Error err) {
    if (closed_) return;
    closed_ = true;
    shutdown_err_ = std::move(err);
    {
      // No writer may start on the socket from here on, and one at it finishes first (its send
      // does not block), so that the descriptor is not closed under it.
      std::unique_lock lock(wmu_);
      if (!write_err_) write_err_ = shutdown_err_;
      direct_cv_.wait(lock, [this] { return !direct_; });
    }
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
    close_timer_.cancel();
    dial_timer_.cancel();
    FailWrites(shutdown_err_);
    // Readers are told here, whatever state reading is in: a pending read fails by itself, but
    // one whose completion is already queued, or one that Read has just asked for again after a
    // pause, finds the connection closed and starts nothing. Messages already queued still come
    // first.
    PublishReadError(shutdown_err_);
  }

  WebSocketOptions opts_;
  Address addr_;
  std::optional<ssl::context> tls_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  tcp::resolver resolver_;
  Stream stream_;
  net::steady_timer dial_timer_, close_timer_;
  std::thread thread_;

  // I/O thread only.
  std::promise<base::Error>* dial_done_ = nullptr;
  bool dial_cancelled_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::string key_;
  http::request<http::empty_body> req_;
  std::optional<http::response_parser<http::empty_body>> res_;
  beast::flat_buffer hbuf_{kReadChunk};  // no more than rbuf_ can take after the answer
  bool closed_ = false;                  // the socket is closed
  bool closing_ = false;     // a close frame came or is to go: no more messages either way
  bool close_sent_ = false;  // our close frame is out: nothing more is written
  bool fail_read_when_sent_ = false;
  base::Error close_err_;     // why closing_
  base::Error shutdown_err_;  // why closed_
  // reading
  std::unique_ptr<char[]> rbuf_;
  std::size_t rpos_ = 0, rlen_ = 0;  // the unparsed bytes are rbuf_[rpos_, rlen_)
  bool read_pending_ = false, read_failed_ = false;
  bool in_msg_ = false, in_payload_ = false, frame_fin_ = false;
  std::uint64_t frame_left_ = 0;
  std::string cur_;  // the message being read
  // writing
  std::deque<Item*> out_;   // on its way to the socket, in order; the front may be begun
  std::deque<Item*> ctrl_;  // control frames waiting for a frame boundary
  std::map<std::uint64_t, std::unique_ptr<Item>> ctrls_;  // every control frame not done
  std::uint64_t ctrl_seq_ = 0;
  // The socket's descriptor for our own sends, set before any writer can come; closed only once
  // no writer is at it (see Shutdown).
  int fd_ = -1;
  bool write_busy_ = false;  // a TLS write, or a wait for room in the socket, is under way
  std::vector<net::const_buffer> tls_bufs_;

  // Shared with readers, under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool paused_ = false;
  base::Error read_err_;

  // Shared with writers, under wmu_.
  std::mutex wmu_;
  std::deque<Item*> in_;  // queued by writers, not yet taken by the I/O thread
  // The I/O thread is writing or will look at in_ before it goes idle, or a writer is at the
  // socket itself (direct_); either way a new writer only queues.
  bool io_active_ = false;
  bool direct_ = false;
  bool pump_wanted_ = false;  // the I/O thread found direct_ and waits to be posted again
  std::condition_variable direct_cv_;
  // A message is being written in parts: other writers wait in held_ until its last part is
  // queued. parts_mu_ lets one such message be written at a time.
  bool parts_open_ = false;
  std::deque<Item*> held_;
  std::mutex parts_mu_;
  base::Error write_err_;  // set once writing is over: every later write fails with it
};

using PlainConn = Conn<beast::tcp_stream>;
using TlsConn = Conn<beast::ssl_stream<beast::tcp_stream>>;

ConnBase& Base(WebSocket::Impl& impl) { return static_cast<ConnBase&>(impl); }

template <typename C>
base::Result<std::unique_ptr<WebSocket>> DialWith(const base::Context& ctx,
                                                  const WebSocketOptions& opts, Address addr) {
  std::unique_ptr<C> conn;
  try {
    conn = std::make_unique<C>(opts, std::move(addr));
  } catch (const std::system_error& e) {  // its I/O thread refused, at a limit on threads
    return {nullptr, base::New("websocket: starting a thread: " + e.code().message())};
  }
  base::Error err;
  {
    auto* raw = conn.get();
    auto reg = ctx.OnDone([raw] { raw->CancelDial(); });
    err = conn->Dial();
  }
  if (err) {
    if (auto ctx_err = ctx.Err()) err = ctx_err;
    return {nullptr, err};
  }
  conn->StartReading();
  return {std::make_unique<WebSocket>(std::move(conn)), {}};
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::Context& ctx,
                                                         const std::string& url,
                                                         const WebSocketOptions& opts) {
  if (auto err = ctx.Err()) return {nullptr, err};
  auto addr = ParseAddress(url);
  if (addr.err) return {nullptr, addr.err};
  if (!addr.value.tls) return DialWith<PlainConn>(ctx, opts, std::move(addr.value));
  return DialWith<TlsConn>(ctx, opts, std::move(addr.value));
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

base::Result<std::string> WebSocket::Read() { return Base(*impl_).Read(); }
base::Error WebSocket::WriteText(std::string_view text) { return Base(*impl_).Write(text); }
base::Error WebSocket::WriteText(std::string&& text) { return Base(*impl_).Write(std::move(text)); }
base::Error WebSocket::WriteTexts(std::span<const std::string_view> texts) {
  return Base(*impl_).Write(texts);
}
base::Error WebSocket::WriteTextInParts(const std::function<bool(std::string& out)>& next) {
  return Base(*impl_).WriteInParts(next);
}
base::Error WebSocket::Ping(base::Duration deadline) { return Base(*impl_).Ping(deadline); }
void WebSocket::SetPongHandler(std::function<void()> fn) {
  Base(*impl_).SetPongHandler(std::move(fn));
}
void WebSocket::Close() { Base(*impl_).Close(); }

}  // namespace brenlow::sys
