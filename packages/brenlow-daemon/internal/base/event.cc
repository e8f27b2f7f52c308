// One-shot events and waiting for the first of several (context.h).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time_internal.h"

namespace brenlow::base {

using detail::AddSaturated;
using detail::WaitLimit;

namespace {

// One WaitAny call: the events it waits on point at it while it sleeps.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

}  // namespace

// Lock order: State::mu, then Waiter::mu. A waiter never holds its own mutex while taking a
// state's, so Set can wake waiters while the state's lock keeps them registered (and alive).
struct Event::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> set{false};
  std::vector<Waiter*> waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}
Event::~Event() = default;

void Event::Set() {
  if (state_->set.load(std::memory_order_acquire)) return;
  // Once the flag is up, a waiter may return and destroy this Event while the wake-ups below are
  // still going on: they run on a state that this call keeps alive, and touch nothing else.
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.set.load(std::memory_order_relaxed)) return;
  s.set.store(true, std::memory_order_release);
  for (Waiter* w : s.waiters) {
    std::lock_guard<std::mutex> wl(w->mu);
    w->fired = true;
    w->cv.notify_one();
  }
  s.cv.notify_all();
}

bool Event::IsSet() const { return state_->set.load(std::memory_order_acquire); }

void Event::Wait() const {
  State& s = *state_;
  if (s.set.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return s.set.load(std::memory_order_relaxed); });
}

bool Event::WaitFor(Duration timeout) const {
  State& s = *state_;
  if (s.set.load(std::memory_order_acquire)) return true;
  const auto until = AddSaturated(Clock::now(), timeout);
  std::unique_lock<std::mutex> lock(s.mu);
  while (!s.set.load(std::memory_order_relaxed)) {
    if (Clock::now() >= until) return false;
    s.cv.wait_until(lock, WaitLimit(until));
  }
  return true;
}

int WaitAny(std::span<const Event* const> events, std::optional<Clock::time_point> until) {
  auto first_set = [&]() -> int {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i] && events[i]->IsSet()) return static_cast<int>(i);
    }
    return kTimedOut;
  };
  if (int i = first_set(); i != kTimedOut) return i;
  if (until && Clock::now() >= *until) return kTimedOut;

  // Hold the states so that an event destroyed during the wait cannot leave a dangling waiter.
  std::vector<std::shared_ptr<Event::State>> states;
  states.reserve(events.size());
  for (const Event* e : events) {
    if (e) states.push_back(e->state_);
  }

  Waiter w;
  bool already = false;
  size_t registered = 0;
  for (; registered < states.size(); ++registered) {
    Event::State& s = *states[registered];
    std::lock_guard<std::mutex> lock(s.mu);
    // Checked under the state's lock: a Set that follows sees the waiter, one that went before
    // is seen here. Either way the wake-up is not lost.
    if (s.set.load(std::memory_order_relaxed)) {
      already = true;
      break;
    }
    s.waiters.push_back(&w);
  }

  if (!already) {
    std::unique_lock<std::mutex> lock(w.mu);
    while (!w.fired) {
      if (until) {
        if (Clock::now() >= *until) break;
        w.cv.wait_until(lock, WaitLimit(*until));
      } else {
        w.cv.wait(lock);
      }
    }
  }

  for (size_t i = 0; i < registered; ++i) {
    Event::State& s = *states[i];
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = std::find(s.waiters.begin(), s.waiters.end(), &w);
    if (it != s.waiters.end()) {
      *it = s.waiters.back();
      s.waiters.pop_back();
    }
  }
  return first_set();
}
}  // namespace brenlow::base
