// A WebSocket client connection (ws:// and wss://) with a small, blocking, thread-safe face. It
// knows nothing of the service that speaks over it.
//
// Each connection owns one I/O thread that does all socket work; callers on other threads hand it
// work and wait for the outcome. A read is kept pending at all times, so pings and close frames of
// the peer are answered as they arrive, whatever the caller is doing. Complete messages wait in a
// queue for Read; while more than a limit's worth of bytes waits there, reading pauses.
//
// The connection goes direct (no proxy, whatever the environment says), offers no compression and
// no subprotocol, and verifies the peer's certificate and host name against the system's trusted
// certificates, or SSL_CERT_FILE / SSL_CERT_DIR when set. TCP_NODELAY is on, and TCP keep-alive
// notices a peer that vanished without a word within about two minutes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::sys {

struct WebSocketOptions {
  // Extra handshake headers, set in order (a later one replaces an earlier one of the same name).
  std::vector<std::pair<std::string, std::string>> headers;
  // One limit for name resolution, TCP connect, TLS and the upgrade together.
  base::Duration handshake_timeout = std::chrono::seconds(15);
  // Largest accepted message payload; a longer one is refused with close code 1009 and fails the
  // read. Zero means no limit.
  std::size_t read_limit = 4194304;
  // TCP keep-alive: first probe after idle, then every interval, given up after count probes.
  base::Duration keepalive_idle = std::chrono::seconds(30);
  base::Duration keepalive_interval = std::chrono::seconds(15);
  int keepalive_count = 6;
};

// The read error after the peer's close frame; the connection answered it with the same code.
class CloseError : public base::ErrorNode {
 public:
  CloseError(int code, std::string reason);
  int code() const { return code_; }  // 1005 when the frame carried no code
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// The read error after a message longer than read_limit (close 1009 sent).
extern const base::Error ErrMessageTooBig;  // "websocket: read limit exceeded"
// Operations after Close.
extern const base::Error ErrWebSocketClosed;  // "websocket: use of closed connection"

class WebSocket {
 public:
  // Connects and completes the upgrade. url is ws://host[:port]/path?query or wss://...; ports 80
  // and 443 when none is named. When ctx ends before the handshake is complete, the attempt stops
  // at once and fails with ctx's error. A refused upgrade fails with "websocket: bad handshake"
  // (the response is not reported).
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx,
                                                       const std::string& url,
                                                       const WebSocketOptions& opts = {});

  // Closes the connection and ends its thread.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole message (text or binary), waiting for it. Once a read has failed, every later
  // call fails with the same error. For one reader thread.
  base::Result<std::string> Read();

  // Sends one text message, split into frames of at most 4096 bytes of payload. Safe from many
  // threads: messages go out whole, in the order the calls came. Like a socket's send buffer, the
  // connection keeps up to 256 KiB of written messages that the socket has not yet taken: the call
  // returns once its message is within that allowance, and waits (without a deadline, as long as
  // the socket takes; Close ends it) while it is not. A larger message is waited for until it is
  // written. Fails when the writing failed or the connection was closed before the message was
  // written; after a failed write, every later call fails with the same error at once, and
  // messages still queued then are dropped.
  base::Error WriteText(std::string_view text);

  // Sends a ping with an empty payload and waits until it is written. When it is still not
  // written after deadline, the connection is shut down (the pending read and writes fail too) and
  // the ping fails with "websocket: ping write timeout". Safe from any thread, beside writes.
  base::Error Ping(base::Duration deadline);

  // Called on the connection's thread for every pong that arrives; must not block. Replaces an
  // earlier callback; safe from any thread.
  void SetPongHandler(std::function<void()> fn);

  // Closes the socket without a close frame. Pending and later reads and writes fail. Idempotent,
  // safe from any thread.
  void Close();

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenlow::sys
