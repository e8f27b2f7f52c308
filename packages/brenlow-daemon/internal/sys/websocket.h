// A WebSocket client connection (ws:// and wss://) with a small, blocking, thread-safe face. It
// knows nothing of the service that speaks over it.
//
// Each connection owns one I/O thread that does all socket work; callers on other threads hand it
// work and wait for the outcome. A read is kept pending at all times, so pings and close frames of
// the peer are answered as they arrive, whatever the caller is doing. Complete messages wait in a
// queue for Read; while more than a limit's worth of bytes waits there, reading pauses (and so
// do the answers to the peer's pings, until Read takes some).
//
// The content of a message is never judged: a text message whose bytes are not valid UTF-8 is
// delivered as it came, for its reader to decode. Frames that break the protocol are another
// matter: they end the connection (close 1002 with the reason).
//
// The connection goes direct (no proxy, whatever the environment says), offers no compression and
// no subprotocol (an answer that names either fails the dial), and verifies the peer's certificate
// and host name against the system's trusted certificates, or SSL_CERT_FILE / SSL_CERT_DIR when
// set. TCP_NODELAY is on, and TCP keep-alive notices a peer that vanished without a word within
// about two minutes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

// The read error after the peer's close frame, which the connection answered with the same code
// (an empty close frame when the peer's carried no code) and no reason.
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
// A ping that missed its deadline.
extern const base::Error ErrPingTimeout;  // "websocket: ping write timeout"

class WebSocket {
 public:
  // Connects and completes the upgrade. url is ws://host[:port]/path?query or wss://...; ports 80
  // and 443 when none is named. When ctx ends before the handshake is complete, the attempt stops
  // at once and fails with ctx's error. A refused upgrade fails with "websocket: bad handshake"
  // (the response is not reported); an answer that accepts the upgrade but names an extension or
  // a subprotocol fails with "websocket handshake: ...".
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx,
                                                       const std::string& url,
                                                       const WebSocketOptions& opts = {});

  // Closes the connection and ends its thread.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole message (text or binary), waiting for it. Once a read has failed, every later
  // call fails with the same error. For one reader thread.
  //
  // The read fails, after the messages that came before: with a CloseError at once when the peer's
  // close frame arrives; with "websocket: protocol error: ..." at once when the peer breaks the
  // protocol (close 1002 sent, carrying the same reason); with ErrMessageTooBig when a frame
  // header announces more than read_limit (close 1009 sent), once the peer has closed its side
  // (at most 5 s later); when the socket fails; after Close. Once a close frame has come or gone,
  // nothing more is read or written: the connection drains the socket until the peer closes it,
  // for at most 5 s, then closes it too.
  base::Result<std::string> Read();

  // Sends one text message, split into frames of at most 4096 bytes of payload. Safe from many
  // threads: messages go out whole, in the order the calls came. Returns only once the socket has
  // taken the whole message (success), or once it has failed: the socket failed, the connection
  // was closed or began its closing handshake before the last byte was taken. There is no
  // deadline: under back-pressure the call waits as long as the peer takes (Close ends it). After
  // a failure every later call fails with the same error at once.
  //
  // Messages queued while the socket is busy leave together in one gathered write.
  base::Error WriteText(std::string_view text);
  // The same, taking the message over: a large one is masked where it lies, without a copy.
  base::Error WriteText(std::string&& text);
  base::Error WriteText(const char* text) { return WriteText(std::string_view(text)); }

  // Sends each text as one text message, in order, as WriteText would one after the other, but
  // framed into one buffer and handed to the socket in as few gathered writes as it takes. Returns
  // once the socket has taken them all, or once it has failed (then some of the first may have
  // gone). Messages of other writers may go before or after them, never inside one.
  base::Error WriteTexts(std::span<const std::string_view> texts);

  // Sends one text message whose text next makes piece by piece: each call appends the next
  // bytes of the text to out (any amount; a call that appends nothing must return false) and
  // returns whether more is to come. The frames are those that WriteText makes of the whole text;
  // they go to the socket in parts of 256 KiB as they are made, so the making overlaps the
  // sending; at most four parts wait for the socket at once (next is not called meanwhile), beside
  // what next appended beyond the last part. No other message goes out inside this one: writers
  // that come meanwhile wait until it is all queued, then follow it in their order. Returns as
  // WriteText does; after a failure next is not called again. One such message is written at a
  // time.
  base::Error WriteTextInParts(const std::function<bool(std::string& out)>& next);

  // Sends a ping with an empty payload and waits until it is written, at most until deadline.
  // A ping that has not begun to go out by then is dropped, and the call fails with
  // ErrPingTimeout; one that has begun is still finished whole (the call fails all the same).
  // Back-pressure alone never ends the connection. Pings go out between messages, or between the
  // frames of a long one. Safe from any thread, beside writes.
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
