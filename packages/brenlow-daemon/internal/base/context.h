// Cancellation contexts in the manner of Go's context package, one-shot events, waiting for the
// first of several events, and timers that all run on one shared timer thread.
//
// A Context is a cheap, copyable handle to a node of a cancellation tree. Cancelling a node
// cancels all of its descendants. Deadlines are served by the shared timer thread (never a thread
// per deadline). Err() gives Canceled ("context canceled") or DeadlineExceeded ("context deadline
// exceeded") once the context has ended, else no error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "internal/base/errors.h"

namespace brenlow::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The errors of an ended context, compared by identity.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

class Event;
class Context;
namespace detail {
struct ContextNode;
struct CallbackEntry;
// How many live children a context lists, for tests that check cancelled children are forgotten.
std::size_t ChildCount(const Context& ctx);
}  // namespace detail

// Unregisters a callback given to Context::OnDone when destroyed (or Reset). Once the destructor
// has returned, the callback is not running and will not run; when the callback is running on
// another thread, the destructor waits for it. A callback may reset its own registration (no
// wait then). Movable, not copyable.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Reset();

 private:
  friend class Context;
  std::shared_ptr<detail::ContextNode> node_;
  std::shared_ptr<detail::CallbackEntry> entry_;
};

// Owns the cancellation of a derived context: calling it cancels the context (and its
// descendants) and makes the parent forget it, and so does its destructor, so a context made for
// one scope ends on every way out of that scope:
//   auto [ctx, cancel] = WithTimeout(parent, 15s);
// Calling it is idempotent and safe from any thread; calling it early is fine. Move-only: moving
// hands the cancellation over, and a moved-from (or default-constructed) guard does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&& other) noexcept = default;
  // Cancels the context this guard owned before taking over other's.
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

class Context {
 public:
  // The root that never ends. A default-constructed Context is the same.
  static Context Background();
  Context();

  // Canceled or DeadlineExceeded once ended; no error before.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn exactly once when the context ends, on the thread that ends it (at once, on the
  // calling thread, when it has ended already). fn must not block for long nor throw. It runs
  // after the context's DoneEvent has been set.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The one-shot event that is set when the context ends, for WaitAny.
  const Event& DoneEvent() const;

  // Blocks until the context ends. Returns Err().
  Error Wait() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::size_t detail::ChildCount(const Context&);
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  // node_, or the background node for a moved-from handle.
  const std::shared_ptr<detail::ContextNode>& node() const;
  std::shared_ptr<detail::ContextNode> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A one-shot event, like closing a Go channel: once set it stays set and wakes every waiter.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  bool IsSet() const;
  // Blocks until set. WaitFor returns true when set, false when the timeout passed first.
  void Wait() const;
  bool WaitFor(Duration timeout) const;

  struct State;

 private:
  friend int WaitAny(std::span<const Event* const>, std::optional<Clock::time_point>);
  std::shared_ptr<State> state_;
};

// Result codes of WaitAny besides an event's index.
inline constexpr int kTimedOut = -1;

// Waits for the first of several events, up to an optional absolute time. Returns the index of a
// set event (the lowest when several are set) or kTimedOut. Contexts take part through their
// DoneEvent(). A null entry is never set (like a nil channel); with no events and no time limit the
// call never returns. No busy waiting: a waiter sleeps until an event is set or the time comes.
int WaitAny(std::span<const Event* const> events, std::optional<Clock::time_point> until = {});
inline int WaitAny(std::initializer_list<const Event*> events,
                   std::optional<Clock::time_point> until = {}) {
  return WaitAny(std::span<const Event* const>(events.begin(), events.size()), until);
}

// A one-slot queue that never blocks the sender: Put stores the first value only and sets the
// event; later values are dropped. Used for replies to one request.
template <typename T>
class Slot {
 public:
  // Stores v unless a value is there already; returns whether it was stored.
  bool Put(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(v));
    }
    ready_.Set();
    return true;
  }
  const Event& Ready() const { return ready_; }
  // The stored value; only after Ready() is set.
  T Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  Event ready_;
};

// Runs fn once, on the shared timer thread, after the delay, unless stopped first. fn must not
// block for long. Stop() returns true when it prevented the call; once it has returned, fn is not
// running (unless Stop is called from inside fn). AfterFunc throws std::system_error, having
// queued nothing, when the system refuses the timer thread that the first timer starts; a later
// call tries again.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  ~Timer();  // stops the timer
  bool Stop();

  struct Entry;

 private:
  friend Timer AfterFunc(Duration, std::function<void()>);
  std::shared_ptr<Entry> entry_;
};
[[nodiscard]] Timer AfterFunc(Duration delay, std::function<void()> fn);

}  // namespace brenlow::base
