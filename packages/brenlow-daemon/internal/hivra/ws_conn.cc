// The connection side of the job channel: its address, one connection with its reader and ping
// threads, and the reconnect loop with backoff.
#include <cmath>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/base/ticker.h"
#include "internal/hivra/client.h"
#include "internal/hivra/client_internal.h"
#include "internal/hivra/types.h"
#include "internal/sys/url.h"

namespace brenlow::hivra {

using base::log::Level;

// When Timing.now is set it replaces the clock for the uptimes that serveOnce measures, so a test
// can move time forward without waiting; the backoff wait in Run still reads base::Clock directly.
base::Clock::time_point WSConn::now() const {
  return Timing.now ? Timing.now() : base::Clock::now();
}

base::Result<std::string> WSConn::dialURL() const {
  auto u = sys::ParseURL(std::string(base::TrimTrailingSlashes(BaseURL)) + "/brenlow/ws");
  if (u.err) return {{}, u.err};
  if (u.value.Scheme == "http") {
    u.value.Scheme = "ws";
  } else if (u.value.Scheme == "https") {
    u.value.Scheme = "wss";
  } else if (u.value.Scheme != "ws" && u.value.Scheme != "wss") {
    return {{}, base::Errorf("unsupported API base scheme {}", base::Quote(u.value.Scheme))};
  }
  sys::Values q = sys::ParseQuery(u.value.RawQuery);
  // This replaces any runtime_ids already in the base's query and keeps its other members.
  q["runtime_ids"] = {base::Join(RuntimeIDs, ",")};
  u.value.RawQuery = sys::EncodeQuery(q);
  return {u.value.String(), {}};
}

// This builds the URL that goes into the connected log line: a token member's value becomes "***".
// A URL that does not parse is returned unchanged.
std::string redactQuery(const std::string& raw) {
  auto u = sys::ParseURL(raw);
  if (u.err) return raw;
  sys::Values q = sys::ParseQuery(u.value.RawQuery);
  if (q.contains("token")) q["token"] = {"***"};
  u.value.RawQuery = sys::EncodeQuery(q);
  return u.value.String();
}

// The pong counter is shared by the socket's pong handler and the returned stop function, so it
// outlives this call. Each tick pings with pingWriteTimeout as its deadline and returns false when
// the ping fails. Stopping ends the ticker, then logs the pong count only when it is above zero.
base::Result<std::function<void()>> WSConn::startPing(const base::Context& connCtx,
                                                      const std::shared_ptr<sys::WebSocket>& c) {
  auto pongs = std::make_shared<std::atomic<uint64_t>>(0);
  c->SetPongHandler([pongs] { ++*pongs; });
  const auto deadline = Timing.pingWriteTimeout;
  auto started = base::StartTicker(connCtx, Timing.pingInterval, [this, c, deadline] {
    if (auto err = c->Ping(deadline)) {
      log(Level::Debug, "websocket ping failed", {{"error", err}});
      return false;
    }
    return true;
  });
  // No stop function comes back here, but the pong handler stays set on the socket.
  if (started.err) return {nullptr, started.err};
  // The ticker goes into a shared_ptr so that the copyable closure below can own it.
  auto ticker = std::make_shared<base::Ticker>(std::move(started.value));
  return {base::OnceFunc([this, pongs, ticker] {
    ticker->Stop();
    if (auto n = pongs->load(); n > 0) {
      log(Level::Debug, "websocket pongs received",
          {{"count", static_cast<unsigned long long>(n)}});
    }
  })};
}

// Returns how long the connection was up and the error that ended it. A failed address or dial
// reports zero, so Run never resets its backoff for those. The steps run in a fixed order: dial,
// publish the connection for writers, start pings, start the reader, then wait for the reader or
// for ctx.
std::pair<base::Duration, base::Error> WSConn::serveOnce(const base::Context& ctx) {
  auto address = dialURL();
  if (address.err) return {base::Duration::zero(), address.err};

  sys::WebSocketOptions opts;
  // authHeader can yield no header, as it does for a key that is only whitespace, and then the
  // handshake carries none.
  if (auto h = authHeader(APIKey)) opts.headers.push_back(std::move(*h));
  opts.handshake_timeout = Timing.handshakeTimeout;
  opts.read_limit = Timing.readLimit;
  auto dialed = sys::WebSocket::Dial(ctx, address.value, opts);
  if (dialed.err) return {base::Duration::zero(), base::Wrap("dial", dialed.err)};
  std::shared_ptr<sys::WebSocket> c = std::move(dialed.value);

  // Uptime counts from after the handshake, so a dial never adds to it.
  const auto start = now();
  {
    std::lock_guard lock(mu);
    // Once conn is published, the writes of every job thread reach this connection through
    // current(), including jobs that began on an earlier connection.
    conn = c;
  }
  // readLoop passes connCtx to the jobs and model requests it spawns, so cancelling it in endConn
  // ends them along with this connection.
  auto [connCtx, cancelConn] = base::WithCancel(ctx);
  log(Level::Info, "websocket connected", {{"url", redactQuery(address.value)}});
  // However it ends (a thread refused at a limit on threads included: Run then dials again after
  // its backoff), the connection is dropped, closed and its context ended, the ping stopped first.
  base::ScopeExit endConn([&, &cancel = cancelConn] {
    {
      std::lock_guard lock(mu);
      // conn is cleared only while it still holds c.
      if (conn == c) conn.reset();
    }
    c->Close();
    cancel();
  });
  // stopPing is declared after endConn, so its destructor runs first and the ticker stops before
  // the socket is closed.
  auto ping = startPing(connCtx, c);
  if (ping.err) return {now() - start, base::Wrap("ping", ping.err)};
  base::ScopeExit stopPing(std::move(ping.value));

  // This slot holds one value: the reader puts its final error, and the wait below watches Ready.
  base::Slot<base::Error> errCh;
  std::thread reader;
  try {
    // The reader captures locals by reference; both return paths after this point join it first.
    // It holds its own copy of connCtx.
    reader = std::thread([&, connCtx = connCtx] { errCh.Put(readLoop(connCtx, c)); });
  } catch (const std::system_error& e) {
    return {now() - start,
            base::Wrap("reader", base::New("starting a thread: " + e.code().message()))};
  }

  base::Error err;
  // Index 0 means the reader ended first, for example because the service closed or the read limit
  // was passed.
  if (base::WaitAny({&errCh.Ready(), &ctx.DoneEvent()}) == 0) {
    err = errCh.Take();
  } else {
    // This branch runs when ctx ended first: closing makes Read fail, the reader puts that error,
    // and it is discarded in favour of ctx.Err().
    c->Close();  // the reader's read fails
    errCh.Ready().Wait();
    err = ctx.Err();
  }
  // The join is needed on both paths because the reader's lambda refers to errCh and c in this
  // frame.
  reader.join();
  return {now() - start, err};
}

// Backoff starts at initialBackoff and doubles after each disconnect, capped at maxBackoff. With 1
// s and 30 s the waits go 1, 2, 4, 8, 16, 30, 30 s. Every failure is retried, bad addresses
// included, until ctx ends; the result is then ctx.Err().
base::Error WSConn::Run(const base::Context& ctx) {
  auto backoff = Timing.initialBackoff;
  // The lambda returns true when the whole wait passed and false when ctx ended first.
  // Timing.sleep replaces it in tests.
  auto sleep = [&](base::Duration d) {
    if (Timing.sleep) return Timing.sleep(ctx, d);
    return base::WaitAny({&ctx.DoneEvent()}, base::Clock::now() + d) == base::kTimedOut;
  };
  while (!ctx.Done()) {
    auto [uptime, err] = serveOnce(ctx);
    // A shutdown during serveOnce leaves without logging a disconnect.
    if (ctx.Done()) break;
    // The reset happens before the log and the wait, so a healthy connection is followed by
    // initialBackoff at once.
    if (uptime >= Timing.healthyMin) backoff = Timing.initialBackoff;
    // Rounded to the nearest whole second, halves away from zero.
    auto secs = std::chrono::duration<double>(uptime).count();
    // For example, 59.6 s rounds to 60 s and is logged as 1m0s, yet stays below a 60 s healthyMin,
    // so the backoff is not reset.
    auto rounded = std::chrono::seconds(static_cast<int64_t>(std::round(secs)));
    log(Level::Warn, "websocket disconnected; reconnecting",
        {{"error", err}, {"uptime", base::Duration(rounded)}, {"backoff", backoff}});
    if (!sleep(backoff)) break;
    // Doubling 16 s gives 32 s, which std::min caps to 30 s when maxBackoff is 30 s.
    backoff = std::min(backoff * 2, Timing.maxBackoff);
  }
  // The jobs and model-menu requests have seen their connection's context end, and their agents
  // are being killed; they are not waited for here (see WaitJobs).
  return ctx.Err();
}

// This joins every job and model thread that readLoop spawned. Run does not wait for them, so
// callers call this after Run returns.
void WSConn::WaitJobs() { threads_.JoinAll(); }

}  // namespace brenlow::hivra
