#include "internal/base/ticker.h"

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace brenlow::base {

struct Ticker::State {
  Context ctx;
  Duration period{};
  std::function<bool()> tick;
  TickerOptions opts;
  Clock::time_point next;  // the grid point of the next tick

  // On a thread of its own: the thread, and what ends its wait.
  Event stop;
  std::thread thread;
  std::atomic<std::thread::id> self{};  // the thread's id, for a Stop from inside a tick
  std::mutex join_mu;                   // one Stop joins, the others wait for it

  // On the timer thread: the timer of the next tick, and whether the ticking has ended.
  std::mutex mu;
  Timer timer;
  bool stopped = false;

  ~State() {
    // Only when the ticker was stopped from inside its own tick: the thread owns the last
    // reference and ends right after this.
    if (thread.joinable()) thread.detach();
  }
};

namespace {

// The first grid point after now, past the tick at next.
Clock::time_point NextAfter(Clock::time_point next, Duration period, Clock::time_point now) {
  do next += period;
  while (next <= now);
  return next;
}

void RunOnThread(Ticker::State& st) {
  st.self.store(std::this_thread::get_id());
  for (;;) {
    if (WaitAny({&st.stop, &st.ctx.DoneEvent()}, st.next) != kTimedOut) break;
    if (st.opts.keep_late) st.next = NextAfter(st.next, st.period, Clock::now());
    if (!st.tick()) break;
    if (!st.opts.keep_late) st.next = NextAfter(st.next, st.period, Clock::now());
  }
  st.tick = nullptr;  // let go of what it holds now, not when the last handle goes
}

void Arm(const std::shared_ptr<Ticker::State>& st);

// On the timer thread, at a tick's time.
void Fire(const std::shared_ptr<Ticker::State>& st) {
  {
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
    if (st->ctx.Done()) {
      st->stopped = true;
      return;
    }
    if (st->opts.keep_late) st->next = NextAfter(st->next, st->period, Clock::now());
  }
  // A Stop now waits for this call: the timer it stops is the one running it.
  const bool again = st->tick();
  std::lock_guard lock(st->mu);
  if (st->stopped || !again) {
    st->stopped = true;
    return;
  }
  if (!st->opts.keep_late) st->next = NextAfter(st->next, st->period, Clock::now());
  Arm(st);
}

// With mu held. Replacing the running timer from inside its own
// function does not wait for it.
void Arm(const std::shared_ptr<Ticker::State>& st) {
  st->timer = AfterFunc(st->next - Clock::now(), [weak = std::weak_ptr<Ticker::State>(st)] {
    if (auto s = weak.lock()) Fire(s);
  });
}

}  // namespace

Result<Ticker> StartTicker(const Context& ctx, Duration period, std::function<bool()> tick,
                           TickerOptions opts) {
  Result<Ticker> t;
  if (period <= Duration::zero()) return t;
  auto st = std::make_shared<Ticker::State>();
  st->ctx = ctx;
  st->period = period;
  st->tick = std::move(tick);
  st->opts = opts;
  st->next = Clock::now() + period;
  if (opts.on_timer_thread) {
    std::lock_guard lock(st->mu);  // the first tick may come before Arm has stored its timer
    Arm(st);
  } else {
    // A refused thread (the process or its user at a limit on threads) is an error for the
    // caller, not an exception that ends the daemon.
    try {
      st->thread = std::thread([st] { RunOnThread(*st); });
    } catch (const std::system_error& e) {
      t.err = New(std::string("starting a thread: ") + e.code().message());
      return t;
    }
  }
  t.value.st_ = std::move(st);
  return t;
}

Ticker::Ticker(Ticker&&) noexcept = default;

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    Stop();
    st_ = std::move(other.st_);
  }
  return *this;
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  if (!st_) return;
  State& st = *st_;
  if (st.opts.on_timer_thread) {
    Timer timer;
    {
      std::lock_guard lock(st.mu);
      st.stopped = true;
      timer = std::move(st.timer);
    }
    timer.Stop();  // waits for a tick under way, unless this is that tick
    return;
  }
  st.stop.Set();
  if (st.self.load() == std::this_thread::get_id()) return;  // the loop ends after this tick
  std::lock_guard lock(st.join_mu);
  if (st.thread.joinable()) st.thread.join();
}

}  // namespace brenlow::base
