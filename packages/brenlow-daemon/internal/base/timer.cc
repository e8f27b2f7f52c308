// The shared timer thread: every Timer and every context deadline of the process (context.h).
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/time_internal.h"

namespace brenlow::base {

using detail::AddSaturated;
using detail::WaitLimit;

struct Timer::Entry {
  enum class State { kPending, kRunning, kDone, kStopped };
  using Key = std::pair<Clock::time_point, uint64_t>;

  Key key;
  std::function<void()> fn;
  State state = State::kPending;  // guarded by the scheduler's mutex
};

namespace {

// All timers of the process, due in key order (due time, then creation order). The thread starts
// with the first timer and sleeps until the earliest due time; it is detached and the scheduler is
// never destroyed, so neither outlives the other at process exit.
class Scheduler {
 public:
  static Scheduler& Get() {
    static Scheduler* const s = new Scheduler();
    return *s;
  }

  std::shared_ptr<Timer::Entry> Add(Clock::time_point due, std::function<void()> fn) {
    auto e = std::make_shared<Timer::Entry>();
    e->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      // Started before the timer is queued: when the system refuses the thread (a limit on
      // threads), the exception leaves nothing queued that could run later, and the next timer
      // tries again.
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    e->key = {due, next_seq_++};
    bool earliest = queue_.empty() || e->key < queue_.begin()->first;
    queue_.emplace(e->key, e);
    if (earliest) cv_.notify_one();
    return e;
  }

  bool Stop(Timer::Entry& e) {
    std::unique_lock<std::mutex> lock(mu_);
    switch (e.state) {
      case Timer::Entry::State::kPending:
        queue_.erase(e.key);
        e.state = Timer::Entry::State::kStopped;
        lock.unlock();
        e.fn = nullptr;  // release what it captured now, not when the handle goes
        return true;
      case Timer::Entry::State::kRunning:
        // On the timer thread nothing else runs: either fn stops its own timer or the entry is
        // not really running concurrently; waiting would deadlock.
        if (std::this_thread::get_id() != thread_id_) {
          done_cv_.wait(lock, [&] { return e.state != Timer::Entry::State::kRunning; });
        }
        return false;
      default:
        return false;
    }
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    thread_id_ = std::this_thread::get_id();
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first.first) {
        cv_.wait_until(lock, WaitLimit(it->first.first));
        continue;
      }
      std::shared_ptr<Timer::Entry> e = std::move(it->second);
      queue_.erase(it);
      e->state = Timer::Entry::State::kRunning;
      std::function<void()> fn = std::move(e->fn);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      e->state = Timer::Entry::State::kDone;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;       // the queue's head changed
  std::condition_variable done_cv_;  // a timer function returned
  std::map<Timer::Entry::Key, std::shared_ptr<Timer::Entry>> queue_;
  uint64_t next_seq_ = 0;
  bool started_ = false;
  std::thread::id thread_id_;
};

}  // namespace

Timer AfterFunc(Duration delay, std::function<void()> fn) {
  Timer t;
  t.entry_ = Scheduler::Get().Add(AddSaturated(Clock::now(), delay), std::move(fn));
  return t;
}

Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (!entry_) return false;
  return Scheduler::Get().Stop(*entry_);
}
}  // namespace brenlow::base
