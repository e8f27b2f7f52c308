// The one periodic tick of the daemon: the heartbeat, the ping of a connection and the keepalives
// of running jobs all start one with StartTicker and end it with Stop.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::base {

struct TickerOptions {
  // Run the ticks on the shared timer thread (see AfterFunc) instead of a thread of the ticker's
  // own. Such a tick must not block for long: every timer of the process waits for it.
  bool on_timer_thread = false;
  // A tick that falls due while the one before still runs is dropped; with keep_late it is kept
  // and runs as soon as that one returns (one at most, any further ones are dropped), as a Go
  // ticker's channel keeps one.
  bool keep_late = false;
};

// Calls tick every period, the first time one period after the start, until tick returns false,
// the context ends or Stop is called. The ticks stay on the grid of the start time (start +
// k·period): ticks missed while a tick ran or the thread was held up are dropped (see
// keep_late), never crowded in later. Movable; a default-constructed or moved-from Ticker is a
// stopped one.
class Ticker {
 public:
  Ticker() = default;
  Ticker(Ticker&&) noexcept;
  Ticker& operator=(Ticker&&) noexcept;  // stops this one first
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();  // stops it

  // No tick starts once this has returned, and a tick under way has returned by then, unless
  // Stop is called from inside the tick (then the ticking ends once that tick returns). Safe from
  // any thread, any number of times.
  void Stop();

  struct State;

 private:
  friend Result<Ticker> StartTicker(const Context&, Duration, std::function<bool()>, TickerOptions);
  std::shared_ptr<State> st_;
};

// A period of zero or less starts nothing. Fails only when the ticker's own thread cannot start
// (never with on_timer_thread).
Result<Ticker> StartTicker(const Context& ctx, Duration period, std::function<bool()> tick,
                           TickerOptions opts = {});

}  // namespace brenlow::base
