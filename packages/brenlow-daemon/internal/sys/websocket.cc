// The only translation unit that includes Beast (it compiles slowly). See websocket.h.
//
// Beast streams are not thread-safe: every operation of a connection runs on its own io_context
// thread, and the public calls post work there and wait for the outcome. Facts about Beast 1.81
// that shape this file:
// - its own read_message_max sends the 1009 close but then tears the socket down with unread data
//   (the peer sees a reset, not the close), so the limit is ours: reads never go past limit + 1
//   bytes, and on overflow async_close(1009) drains the rest and closes cleanly;
// - pings and close frames of the peer are answered only while a read is pending, so one always
//   is;
// - it has no per-write deadline: a ping's deadline is a timer that shuts the socket down;
// - tcp_stream's expiry covers connect, TLS and the upgrade together (async operations only).
#include "internal/sys/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/text.h"
#include "internal/sys/fd.h"

namespace brenlow::sys {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

const base::Error ErrMessageTooBig = base::New("websocket: read limit exceeded");
const base::Error ErrWebSocketClosed = base::New("websocket: use of closed connection");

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

const base::Error ErrPingTimeout = base::New("websocket: ping write timeout");
const base::Error ErrBadHandshake = base::New("websocket: bad handshake");
const base::Error ErrTimeout = base::New("i/o timeout");

// How long the closing handshake after an oversized message may take before the socket is closed.
constexpr auto kTooBigCloseLimit = std::chrono::seconds(5);
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kFramePayload = 4096;
// How many bytes of written messages may wait for the socket before WriteText waits too.
constexpr std::size_t kWriteQueueBytes = 256 * 1024;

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
  if (colon == std::string::npos) return {{}, base::New("websocket: malformed address " + url)};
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
  if (a.host.empty()) return {{}, base::New("websocket: missing host in " + url)};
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

// What every connection shares, whatever its stream type.
class ConnBase : public WebSocket::Impl {
 public:
  virtual ~ConnBase() = default;
  virtual base::Result<std::string> Read() = 0;
  virtual base::Error WriteText(std::string_view text) = 0;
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
        ws_(MakeStream()),
        dial_timer_(ioc_),
        ping_timer_(ioc_),
        close_timer_(ioc_) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Conn() override {
    Close();
    work_.reset();
    thread_.join();
  }

  // Runs the dial on the I/O thread; blocks until it has finished. Cancel() ends it early.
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
      resolver_.async_resolve(
          addr_.host, addr_.port,
          [this](error_code ec, tcp::resolver::results_type r) { OnResolve(ec, std::move(r)); });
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
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

  void StartReading() {
    net::post(ioc_, [this] { ReadMore(); });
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

  // Queues the message and returns once no more than kWriteQueueBytes of it and the messages
  // before it are still unwritten, or once the writing has failed before it was written. The I/O
  // thread takes the queue in batches, so a steady writer does not wait for a round trip per
  // message.
  base::Error WriteText(std::string_view text) override {
    std::unique_lock lock(wmu_);
    if (write_err_) return write_err_;
    queued_bytes_total_ += text.size();
    const std::uint64_t seq = ++queued_seq_;
    const std::uint64_t end = queued_bytes_total_;
    wq_.emplace_back(text);
    if (!writer_busy_) {
      writer_busy_ = true;
      net::post(ioc_, [this] { NextBatch(); });
    }
    wcv_.wait(lock, [&] { return write_err_ || end <= written_bytes_total_ + kWriteQueueBytes; });
    if (written_seq_ >= seq) return {};
    return write_err_;
  }

  base::Error Ping(base::Duration deadline) override {
    std::promise<base::Error> done;
    auto fut = done.get_future();
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline);
    net::post(ioc_, [this, &done, until] {
      pings_.push_back({until, &done});
      if (!pinging_) NextPing();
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
  struct PendingPing {
    std::chrono::steady_clock::time_point until;
    std::promise<base::Error>* done;
  };

  static constexpr bool kTls = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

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

  std::size_t PauseLimit() const { return opts_.read_limit ? opts_.read_limit : (4u << 20); }

  // ---- dial, on the I/O thread ----

  void FinishDial(base::Error err) {
    dial_timer_.cancel();
    if (err && dial_cancelled_) err = base::New("websocket: dial canceled");
    auto* done = std::exchange(dial_done_, nullptr);
    if (err) {
      closed_ = true;
      error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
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
    auto& lowest = beast::get_lowest_layer(ws_);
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
    auto& sock = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(net::socket_base::keep_alive(true), ec);
    int fd = sock.native_handle();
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
      SSL* ssl_handle = ws_.next_layer().native_handle();
      error_code not_ip;
      net::ip::make_address(addr_.host, not_ip);
      // SNI carries names only; the certificate check takes names and addresses alike.
      if (not_ip) SSL_set_tlsext_host_name(ssl_handle, addr_.host.c_str());
      SSL_set1_host(ssl_handle, addr_.host.c_str());
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this](error_code ec) {
        if (ec) {
          std::string text = EcText(ec);
          long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
          if (verify != X509_V_OK) {
            text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
          }
          return FinishDial(base::New("tls: " + text));
        }
        StartUpgrade();
      });
    }
  }

  void StartUpgrade() {
    ws_.set_option(
        websocket::stream_base::decorator([headers = opts_.headers](websocket::request_type& req) {
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    ws_.read_message_max(0);  // the limit is enforced in ReadMore (see the top of the file)
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kFramePayload);
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) OnPong();
    });
    ws_.async_handshake(addr_.authority, addr_.target, [this](error_code ec) {
      if (ec == websocket::error::upgrade_declined) return FinishDial(ErrBadHandshake);
      if (ec) return FinishDial(EcError("websocket handshake", ec));
      beast::get_lowest_layer(ws_).expires_never();
      FinishDial({});
    });
  }

  // ---- reading, on the I/O thread ----

  void ReadMore() {
    if (closed_ || read_failed_) return;
    {
      std::lock_guard lock(mu_);
      if (queued_bytes_ >= PauseLimit()) {
        paused_ = true;
        return;
      }
    }
    std::size_t room = kReadChunk;
    if (opts_.read_limit) room = std::min(room, opts_.read_limit + 1 - cur_.size());
    std::size_t old = cur_.size();
    cur_.resize(old + room);
    ws_.async_read_some(net::buffer(cur_.data() + old, room),
                        [this, old](error_code ec, std::size_t n) {
                          cur_.resize(old + n);
                          OnRead(ec);
                        });
  }

  void OnRead(error_code ec) {
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& cr = ws_.reason();
        int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
        return FailRead(
            base::MakeError<CloseError>(code, std::string(cr.reason.data(), cr.reason.size())));
      }
      return FailRead(EcError("read", ec));
    }
    if (opts_.read_limit && cur_.size() > opts_.read_limit) {
      read_failed_ = true;  // no more reads of ours; the close operation drains the rest
      cur_.clear();
      cur_.shrink_to_fit();
      close_timer_.expires_after(kTooBigCloseLimit);
      close_timer_.async_wait([this](error_code ec) {
        if (!ec) Shutdown(ErrMessageTooBig);
      });
      ws_.async_close(websocket::close_code::too_big, [this](error_code) {
        close_timer_.cancel();
        PublishReadError(ErrMessageTooBig);
      });
      return;
    }
    if (ws_.is_message_done()) {
      std::lock_guard lock(mu_);
      queued_bytes_ += cur_.size();
      queue_.push_back(std::move(cur_));
      cur_ = std::string();
      cv_.notify_all();
    }
    ReadMore();
  }

  void FailRead(base::Error err) {
    read_failed_ = true;
    if (shutdown_err_) err = shutdown_err_;
    PublishReadError(std::move(err));
  }

  void PublishReadError(base::Error err) {
    std::lock_guard lock(mu_);
    if (!read_err_) read_err_ = std::move(err);
    cv_.notify_all();
  }

  // ---- writing, on the I/O thread ----

  // Takes what WriteText has queued and writes it, one message after another, until the queue is
  // empty; then the next WriteText posts this again.
  // While more than one message waits, the socket is corked, so that they leave in full
  // segments rather than one small segment each (a peer then reads many messages at once); it is
  // uncorked as soon as nothing more waits.
  void NextBatch() {
    {
      std::lock_guard lock(wmu_);
      if (wq_.empty() || write_err_) {
        writer_busy_ = false;
        Cork(false);
        return;
      }
      batch_.swap(wq_);
    }
    if (batch_.size() > 1) Cork(true);
    batch_next_ = 0;
    WriteFromBatch();
  }

  void Cork(bool on) {
#ifdef TCP_CORK
    if (on == corked_ || closed_) return;
    corked_ = on;
    int v = on ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v,
                 sizeof v);
#else
    (void)on;
#endif
  }

  void WriteFromBatch() {
    if (batch_next_ == batch_.size()) {
      batch_.clear();
      return NextBatch();
    }
    ws_.async_write(net::buffer(batch_[batch_next_]), [this](error_code ec, std::size_t) {
      if (ec) {
        return FailWrites(closed_ && shutdown_err_ ? shutdown_err_ : EcError("write", ec));
      }
      std::size_t n = batch_[batch_next_].size();
      std::string().swap(batch_[batch_next_]);  // a large message's memory goes at once
      batch_next_++;
      {
        std::lock_guard lock(wmu_);
        written_bytes_total_ += n;
        written_seq_++;
      }
      wcv_.notify_all();
      WriteFromBatch();
    });
  }

  // Every queued and later message fails with err; a writer still waiting learns it now.
  void FailWrites(base::Error err) {
    batch_.clear();
    batch_next_ = 0;
    {
      std::lock_guard lock(wmu_);
      if (!write_err_) write_err_ = std::move(err);
      wq_.clear();
      writer_busy_ = false;
    }
    wcv_.notify_all();
  }

  void NextPing() {
    if (pings_.empty()) {
      pinging_ = false;
      return;
    }
    if (closed_) {
      for (auto& p : pings_) p.done->set_value(shutdown_err_ ? shutdown_err_ : ErrWebSocketClosed);
      pings_.clear();
      pinging_ = false;
      return;
    }
    pinging_ = true;
    std::uint64_t seq = ++ping_seq_;
    ping_timer_.expires_at(pings_.front().until);
    // Tagged with the ping, so that a stale timer cannot end a healthy connection.
    ping_timer_.async_wait([this, seq](error_code ec) {
      if (!ec && pinging_ && ping_seq_ == seq) {
        ping_timed_out_ = seq;
        Shutdown(ErrPingTimeout);
      }
    });
    ws_.async_ping({}, [this, seq](error_code ec) {
      ping_timer_.cancel();
      auto p = pings_.front();
      pings_.pop_front();
      base::Error err;
      if (ping_timed_out_ == seq) {
        err = ErrPingTimeout;
      } else if (ec) {
        err = closed_ && shutdown_err_ ? shutdown_err_ : EcError("ping", ec);
      }
      p.done->set_value(err);
      NextPing();
    });
  }

  // Closes the socket without a close frame; pending operations fail with err.
  void Shutdown(base::Error err) {
    if (closed_) return;
    closed_ = true;
    shutdown_err_ = std::move(err);
    auto& sock = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    ping_timer_.cancel();
    close_timer_.cancel();
    dial_timer_.cancel();
    // Queued messages are dropped; a write in flight fails by itself and finds the error set.
    {
      std::lock_guard lock(wmu_);
      if (!write_err_) write_err_ = shutdown_err_;
      wq_.clear();
    }
    wcv_.notify_all();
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
  Stream ws_;
  net::steady_timer dial_timer_, ping_timer_, close_timer_;
  std::thread thread_;

  // I/O thread only.
  std::promise<base::Error>* dial_done_ = nullptr;
  bool dial_cancelled_ = false;
  std::chrono::steady_clock::time_point deadline_;
  bool closed_ = false;
  bool read_failed_ = false;
  base::Error shutdown_err_;
  std::string cur_;
  std::deque<std::string> batch_;  // being written, front to back
  std::size_t batch_next_ = 0;
  bool corked_ = false;
  std::deque<PendingPing> pings_;
  bool pinging_ = false;
  std::uint64_t ping_seq_ = 0, ping_timed_out_ = 0;

  // Shared with readers, under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool paused_ = false;
  base::Error read_err_;

  // Shared with writers, under wmu_. The totals count bytes and messages since the connection
  // began; a writer compares them with its own message's place in that sequence.
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::deque<std::string> wq_;  // queued, not yet taken by the I/O thread
  bool writer_busy_ = false;    // a batch is posted or being written
  std::uint64_t queued_seq_ = 0, written_seq_ = 0;
  std::uint64_t queued_bytes_total_ = 0, written_bytes_total_ = 0;
  base::Error write_err_;  // the first write failure or the close: every later write fails with it
};

using PlainConn = Conn<websocket::stream<beast::tcp_stream>>;
using TlsConn = Conn<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

ConnBase& Base(WebSocket::Impl& impl) { return static_cast<ConnBase&>(impl); }

template <typename C>
base::Result<std::unique_ptr<WebSocket>> DialWith(const base::Context& ctx,
                                                  std::unique_ptr<C> conn) {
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
  if (!addr.value.tls)
    return DialWith(ctx, std::make_unique<PlainConn>(opts, std::move(addr.value)));
  return DialWith(ctx, std::make_unique<TlsConn>(opts, std::move(addr.value)));
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

base::Result<std::string> WebSocket::Read() { return Base(*impl_).Read(); }
base::Error WebSocket::WriteText(std::string_view text) { return Base(*impl_).WriteText(text); }
base::Error WebSocket::Ping(base::Duration deadline) { return Base(*impl_).Ping(deadline); }
void WebSocket::SetPongHandler(std::function<void()> fn) {
  Base(*impl_).SetPongHandler(std::move(fn));
}
void WebSocket::Close() { Base(*impl_).Close(); }

}  // namespace brenlow::sys
