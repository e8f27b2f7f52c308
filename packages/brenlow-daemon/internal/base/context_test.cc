#include "internal/base/context.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/testsupport/process.h"

namespace brenlow::base {
namespace {

using namespace std::chrono_literals;

// Long enough that only a real fault (a lost wake-up, a missed cancellation) reaches it.
constexpr auto kGenerous = 10s;

using testsupport::ThreadCount;

TEST(Context, ErrorValues) {
  EXPECT_EQ(Canceled.Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded.Message(), "context deadline exceeded");
  EXPECT_FALSE(Canceled == DeadlineExceeded);
  // Wrapped, they stay recognisable.
  EXPECT_TRUE(Is(Wrap("run", Canceled), Canceled));
}

TEST(Context, BackgroundNeverEnds) {
  for (const Context& ctx : {Context::Background(), Context()}) {
    EXPECT_FALSE(ctx.Err());
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(ctx.Deadline());
    EXPECT_FALSE(ctx.DoneEvent().IsSet());
    bool ran = false;
    auto reg = ctx.OnDone([&] { ran = true; });
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(WaitAny({&Context().DoneEvent()}, Clock::now() + 20ms), kTimedOut);
}

TEST(Context, CancelEndsWholeSubtreeButNotAncestors) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf1, cancel_leaf1] = WithCancel(mid);
  auto [leaf2, cancel_leaf2] = WithTimeout(mid, 1h);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_mid();
  // Everything below mid is ended by the time cancel returns.
  for (const Context* c : {&mid, &leaf1, &leaf2}) {
    EXPECT_TRUE(c->Err() == Canceled);
    EXPECT_TRUE(c->DoneEvent().IsSet());
    EXPECT_TRUE(c->Wait() == Canceled);
  }
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_mid();  // idempotent
  cancel_leaf1();
  EXPECT_TRUE(mid.Err() == Canceled);

  cancel_root();
  EXPECT_TRUE(sibling.Err() == Canceled);
  cancel_sibling();
  cancel_leaf2();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  struct Case {
    const char* name;
    bool by_deadline;
  };
  for (const Case& tc : {Case{"canceled", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(tc.name);
    auto [parent, cancel] = tc.by_deadline ? WithTimeout(Context(), -1s) : WithCancel(Context());
    if (!tc.by_deadline) cancel();
    const Error want = tc.by_deadline ? DeadlineExceeded : Canceled;
    ASSERT_TRUE(parent.Err() == want);

    auto [c1, cc1] = WithCancel(parent);
    auto [c2, cc2] = WithTimeout(parent, 1h);
    auto [c3, cc3] = WithDeadline(parent, Clock::now() - 1s);
    for (const Context* c : {&c1, &c2, &c3}) {
      EXPECT_TRUE(c->Err() == want);
      EXPECT_TRUE(c->DoneEvent().IsSet());
      int calls = 0;
      auto reg = c->OnDone([&] { ++calls; });
      EXPECT_EQ(calls, 1);  // at once, on this thread
    }
    cc1();
    cc2();
    cc3();
    EXPECT_EQ(detail::ChildCount(parent), 0u);
  }
}

TEST(Context, ErrIsFixedByWhicheverEndedFirst) {
  {
    auto [ctx, cancel] = WithTimeout(Context(), 30ms);
    cancel();
    // Timers fire in due order: once the later one has, the first deadline has passed too.
    auto [later, cancel_later] = WithTimeout(Context(), 60ms);
    (void)later.Wait();
    EXPECT_TRUE(ctx.Err() == Canceled);
    cancel_later();
  }
  {
    auto [ctx, cancel] = WithTimeout(Context(), 10ms);
    EXPECT_TRUE(ctx.Wait() == DeadlineExceeded);
    cancel();
    EXPECT_TRUE(ctx.Err() == DeadlineExceeded);
  }
  {
    // The parent's deadline ends the child with DeadlineExceeded, not Canceled.
    auto [parent, cancel_parent] = WithTimeout(Context(), 10ms);
    auto [child, cancel_child] = WithCancel(parent);
    EXPECT_TRUE(child.Wait() == DeadlineExceeded);
    cancel_child();
    cancel_parent();
  }
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  const auto now = Clock::now();
  auto [parent, cp] = WithDeadline(Context(), now + 1h);
  struct Case {
    const char* name;
    Clock::time_point asked;
    Clock::time_point want;
  };
  for (const Case& tc :
       {Case{"later than parent", now + 2h, now + 1h}, Case{"same as parent", now + 1h, now + 1h},
        Case{"earlier than parent", now + 30min, now + 30min}}) {
    SCOPED_TRACE(tc.name);
    auto [child, cc] = WithDeadline(parent, tc.asked);
    ASSERT_TRUE(child.Deadline());
    EXPECT_EQ(*child.Deadline(), tc.want);
    auto [grandchild, cg] = WithCancel(child);
    ASSERT_TRUE(grandchild.Deadline());
    EXPECT_EQ(*grandchild.Deadline(), tc.want);
    cg();
    cc();
  }
  cp();
  // A later deadline on the child must not keep it alive past its parent's.
  auto [short_parent, csp] = WithTimeout(Context(), 20ms);
  auto [long_child, clc] = WithTimeout(short_parent, 1h);
  EXPECT_EQ(WaitAny({&long_child.DoneEvent()}, Clock::now() + kGenerous), 0);
  EXPECT_TRUE(long_child.Err() == DeadlineExceeded);
  clc();
  csp();
}

TEST(Context, HugeTimeoutDoesNotOverflow) {
  auto [ctx, cancel] = WithTimeout(Context(), Duration::max());
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GT(*ctx.Deadline(), Clock::now() + 24h * 365);
  EXPECT_FALSE(ctx.Err());
  cancel();
  EXPECT_TRUE(ctx.Err() == Canceled);
}

TEST(Context, DeadlinesFireOnTimeAndInOrder) {
  const std::vector<int> offsets_ms = {90, 15, 60, 30, 75, 45, 5};
  const auto start = Clock::now();
  std::mutex mu;
  std::vector<std::pair<int, Clock::time_point>> fired;
  std::vector<Context> ctxs;
  std::vector<CancelFunc> cancels;
  std::vector<Registration> regs;
  Event all_fired;
  for (int ms : offsets_ms) {
    auto [ctx, cancel] = WithDeadline(Context(), start + std::chrono::milliseconds(ms));
    regs.push_back(ctx.OnDone([&, ms] {
      std::lock_guard<std::mutex> lock(mu);
      fired.emplace_back(ms, Clock::now());
      if (fired.size() == offsets_ms.size()) all_fired.Set();
    }));
    ctxs.push_back(ctx);
    cancels.push_back(std::move(cancel));
  }
  ASSERT_TRUE(all_fired.WaitFor(kGenerous));
  for (const Context& c : ctxs) EXPECT_TRUE(c.Err() == DeadlineExceeded);
  std::lock_guard<std::mutex> lock(mu);
  for (size_t i = 0; i < fired.size(); ++i) {
    const auto due = start + std::chrono::milliseconds(fired[i].first);
    EXPECT_GE(fired[i].second, due) << fired[i].first << "ms fired early";
    EXPECT_LT(fired[i].second, due + 2s) << fired[i].first << "ms fired late";
    if (i > 0) {
      EXPECT_LT(fired[i - 1].first, fired[i].first) << "out of order";
    }
  }
  for (auto& c : cancels) c();
}

TEST(Context, FinishedChildrenAreForgotten) {
  auto [parent, cancel_parent] = WithCancel(Context());
  // Cancelled by their own cancel function.
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel] = WithCancel(parent);
    cancel();
  }
  EXPECT_EQ(detail::ChildCount(parent), 0u);

  // Dropped: the cancel guard ends them.
  for (int i = 0; i < 1000; ++i) {
    auto pair = WithCancel(parent);
  }
  EXPECT_EQ(detail::ChildCount(parent), 0u);

  // Ended by their own deadline while still held.
  std::vector<std::pair<Context, CancelFunc>> held;
  const auto deadline = Clock::now() + 200ms;
  for (int i = 0; i < 100; ++i) held.push_back(WithDeadline(parent, deadline));
  if (Clock::now() < deadline) {
    EXPECT_EQ(detail::ChildCount(parent), 100u);
  }
  for (auto& [c, cancel] : held) ASSERT_TRUE(c.DoneEvent().WaitFor(kGenerous));
  EXPECT_EQ(detail::ChildCount(parent), 0u);
  EXPECT_FALSE(parent.Err());
  cancel_parent();
}

// The cancel that a derivation returns is a guard: it ends the child when its scope ends.
TEST(CancelFunc, ScopeExitCancelsAndDetachesTheChild) {
  struct Case {
    const char* name;
    std::function<std::pair<Context, CancelFunc>(const Context&)> derive;
  };
  const Case cases[] = {
      {"WithCancel", [](const Context& p) { return WithCancel(p); }},
      {"WithTimeout", [](const Context& p) { return WithTimeout(p, 1h); }},
      {"WithDeadline", [](const Context& p) { return WithDeadline(p, Clock::now() + 1h); }},
  };
  auto [parent, cancel_parent] = WithCancel(Context());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Context kept;
    int calls = 0;
    std::optional<Registration> reg;
    {
      auto [child, cancel] = tc.derive(parent);
      kept = child;
      reg = child.OnDone([&calls] { ++calls; });
      EXPECT_EQ(detail::ChildCount(parent), 1u);
      EXPECT_FALSE(kept.Err());
    }
    EXPECT_TRUE(kept.Err() == Canceled);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(detail::ChildCount(parent), 0u);
    EXPECT_FALSE(parent.Err());
  }
}

TEST(CancelFunc, MovingHandsOverTheCancellation) {
  auto [parent, cancel_parent] = WithCancel(Context());
  Context kept;
  CancelFunc outer;
  outer();  // a default-constructed guard owns nothing
  {
    auto [child, cancel] = WithCancel(parent);
    kept = child;
    outer = std::move(cancel);
    cancel();  // moved-from: does nothing, now or when its scope ends
  }
  EXPECT_FALSE(kept.Err());
  EXPECT_EQ(detail::ChildCount(parent), 1u);

  // Assigning over a guard cancels what it owned before.
  auto [next, cancel_next] = WithCancel(parent);
  outer = std::move(cancel_next);
  EXPECT_TRUE(kept.Err() == Canceled);
  EXPECT_FALSE(next.Err());

  // A guard moved to another thread cancels there.
  std::thread owner([c = std::move(outer)] {});
  owner.join();
  EXPECT_TRUE(next.Err() == Canceled);
  EXPECT_EQ(detail::ChildCount(parent), 0u);
}

TEST(CancelFunc, CallingEarlyIsFine) {
  auto [parent, cancel_parent] = WithCancel(Context());
  int calls = 0;
  {
    auto [child, cancel] = WithTimeout(parent, 1h);
    auto reg = child.OnDone([&calls] { ++calls; });
    cancel();
    EXPECT_TRUE(child.Err() == Canceled);
    EXPECT_EQ(detail::ChildCount(parent), 0u);
    cancel();
  }  // and the guard's own cancel at scope exit changes nothing
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(parent.Err());

  // A context that ended by its deadline keeps DeadlineExceeded when the guard goes.
  Context expired;
  {
    auto [child, cancel] = WithTimeout(parent, -1s);
    expired = child;
  }
  EXPECT_TRUE(expired.Err() == DeadlineExceeded);
}

TEST(Context, OnDoneRunsExactlyOnceOnTheEndingThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> calls{0};
  std::thread::id runner;
  auto reg = ctx.OnDone([&] {
    runner = std::this_thread::get_id();
    ++calls;
  });
  std::thread ender([&, &c = cancel] {
    c();
    EXPECT_EQ(runner, std::this_thread::get_id());
  });
  ender.join();
  cancel();
  EXPECT_EQ(calls.load(), 1);

  // A removed callback never runs.
  auto [ctx2, cancel2] = WithCancel(Context());
  bool ran = false;
  auto reg2 = ctx2.OnDone([&] { ran = true; });
  reg2.Reset();
  cancel2();
  EXPECT_FALSE(ran);
}

TEST(Context, ConcurrentCancelsRunCallbacksOnce) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::microseconds(round % 50));
    std::atomic<int> calls{0};
    auto reg = ctx.OnDone([&] { ++calls; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&c = cancel] { c(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
  }
}

// Deriving and registering while another thread cancels the parent: every child must end and
// every callback run exactly once, whichever side wins each race.
TEST(Context, NoCancellationIsLostWhileDerivingConcurrently) {
  constexpr int kRounds = 100;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  for (int round = 0; round < kRounds; ++round) {
    auto [parent, cancel_parent] = WithCancel(Context());
    std::atomic<int> callbacks{0};
    std::vector<std::vector<std::pair<Context, CancelFunc>>> children(kThreads);
    std::vector<std::vector<Registration>> regs(kThreads);
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, p = parent] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          auto pair = i % 2 ? WithCancel(p) : WithTimeout(p, 1h);
          regs[t].push_back(pair.first.OnDone([&] { ++callbacks; }));
          auto [grand, cg] = WithCancel(pair.first);
          regs[t].push_back(grand.OnDone([&] { ++callbacks; }));
          children[t].push_back(std::move(pair));
          children[t].emplace_back(grand, std::move(cg));
        }
      });
    }
    start.arrive_and_wait();
    if (round % 2) std::this_thread::yield();
    cancel_parent();
    for (auto& th : threads) th.join();
    for (auto& list : children) {
      for (auto& [c, cancel] : list) {
        ASSERT_TRUE(c.Err() == Canceled);
        ASSERT_TRUE(c.DoneEvent().IsSet());
      }
    }
    EXPECT_EQ(callbacks.load(), kThreads * kPerThread * 2);
  }
}

TEST(Registration, DestructorWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  Event entered, release;
  std::atomic<bool> finished{false};
  std::optional<Registration> reg = ctx.OnDone([&] {
    entered.Set();
    release.Wait();
    std::this_thread::sleep_for(20ms);  // widen the window for an early return
    finished = true;
  });
  std::thread ender([&c = cancel] { c(); });
  ASSERT_TRUE(entered.WaitFor(kGenerous));
  std::atomic<bool> reset_returned{false};
  std::thread resetter([&] {
    reg.reset();
    reset_returned = true;
    EXPECT_TRUE(finished.load()) << "Registration returned while its callback was running";
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(reset_returned.load());
  release.Set();
  resetter.join();
  ender.join();
  EXPECT_TRUE(finished.load());
}

TEST(Registration, CallbackMayResetItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context());
  auto reg = std::make_shared<Registration>();
  int calls = 0;
  *reg = ctx.OnDone([&calls, reg] {
    ++calls;
    reg->Reset();  // must not wait for itself
  });
  cancel();
  EXPECT_EQ(calls, 1);
  reg->Reset();
}

TEST(Registration, ResetRacingWithCancelNeverRunsAfterReturn) {
  for (int round = 0; round < 300; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<bool> reset_done{false};
    std::atomic<bool> ran_after{false};
    auto reg = ctx.OnDone([&] {
      if (reset_done.load()) ran_after = true;
    });
    std::thread ender([&c = cancel] { c(); });
    reg.Reset();
    reset_done = true;
    ender.join();
    EXPECT_FALSE(ran_after.load());
  }
}

TEST(Event, SetWakesEveryWaiter) {
  Event ev;
  EXPECT_FALSE(ev.IsSet());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      ev.Wait();
      ++woken;
    });
  }
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (WaitAny({&ev}, Clock::now() + kGenerous) == 0) ++woken;
    });
  }
  std::this_thread::sleep_for(10ms);
  ev.Set();
  ev.Set();  // once set it stays set
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(ev.WaitFor(0s));
}

TEST(Event, WaitForTimesOut) {
  Event ev;
  const auto start = Clock::now();
  EXPECT_FALSE(ev.WaitFor(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_FALSE(ev.WaitFor(-1s));
}

// A running setter sets each round's event a random moment after the waiter starts, so that over
// many rounds some sets land between the waiter's check and its sleep; a lost wake-up shows as a
// timeout.
TEST(Event, NoMissedWakeUp) {
  constexpr int kRounds = 20000;
  std::vector<std::unique_ptr<Event>> idle(kRounds), fired(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    idle[i] = std::make_unique<Event>();
    fired[i] = std::make_unique<Event>();
  }
  std::atomic<int> go{0};
  std::atomic<bool> quit{false};
  std::thread setter([&] {
    std::mt19937 rng(42);
    for (int r = 0; r < kRounds; ++r) {
      while (go.load(std::memory_order_acquire) <= r) {
        if (quit.load(std::memory_order_relaxed)) return;
      }
      std::atomic<int> spun{0};
      const int spin = static_cast<int>(rng() % 200);
      while (spun.fetch_add(1, std::memory_order_relaxed) < spin) {
      }
      fired[r]->Set();
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    // A waiter that missed the set sleeps until its limit; one that saw it returns long before.
    const auto until = Clock::now() + 5s;
    go.store(r + 1, std::memory_order_release);
    const bool woke =
        r % 3 == 0 ? fired[r]->WaitFor(5s) : WaitAny({idle[r].get(), fired[r].get()}, until) == 1;
    if (!woke || Clock::now() >= until) {
      quit = true;
      ADD_FAILURE() << "wake-up lost in round " << r;
      break;
    }
  }
  setter.join();
}

// A waiter that has seen the set may destroy the event at once, while Set is still at its
// wake-ups.
TEST(Event, MayBeDestroyedAsSoonAsAWaiterReturns) {
  for (int r = 0; r < 2000; ++r) {
    auto event = std::make_unique<Event>();
    std::thread setter([e = event.get()] { e->Set(); });
    if (r % 2 == 0) {
      event->Wait();
    } else {
      EXPECT_TRUE(event->WaitFor(5s));
    }
    event.reset();
    setter.join();
  }
}

TEST(WaitAny, ReturnsTheRightIndex) {
  struct Case {
    const char* name;
    std::vector<int> set;  // set before the call
    int want;
  };
  const std::vector<Case> cases = {
      {"none", {}, kTimedOut},
      {"middle", {1}, 1},
      {"last", {2}, 2},
      {"several: the lowest wins", {2, 1}, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Event f0, f1, f2;
    Event* evs[] = {&f0, &f1, &f2};
    for (int i : tc.set) evs[i]->Set();
    EXPECT_EQ(WaitAny({&f0, &f1, &f2}, Clock::now() + 20ms), tc.want);
  }

  // Set from another thread while waiting.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    Event f0, f1, f2;
    Event* evs[] = {&f0, &f1, &f2};
    std::thread setter([&] {
      std::this_thread::sleep_for(5ms);
      evs[which]->Set();
    });
    EXPECT_EQ(WaitAny({&f0, &f1, &f2}), which);
    setter.join();
  }

  // Null entries never fire; contexts take part through their done event.
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  Event never;
  const Event* const list[] = {nullptr, &never, &ctx.DoneEvent()};
  EXPECT_EQ(WaitAny(std::span<const Event* const>(list), Clock::now() + kGenerous), 2);
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded);
  cancel();
}

TEST(WaitAny, TimesOut) {
  Event e0, e1;
  struct Case {
    const char* name;
    Duration until;
  };
  for (const Case& tc : {Case{"past", -1s}, Case{"now", 0s}, Case{"soon", 30ms}}) {
    SCOPED_TRACE(tc.name);
    const auto start = Clock::now();
    EXPECT_EQ(WaitAny({&e0, &e1}, start + tc.until), kTimedOut);
    EXPECT_GE(Clock::now(), start + tc.until);
    EXPECT_LT(Clock::now(), start + tc.until + 2s);
  }
  // No events: just the time limit.
  EXPECT_EQ(WaitAny({}, Clock::now() + 5ms), kTimedOut);
}

TEST(Timer, RunsOnceAfterTheDelay) {
  Event ran;
  const auto start = Clock::now();
  Clock::time_point at;
  Timer t = AfterFunc(20ms, [&] {
    at = Clock::now();
    ran.Set();
  });
  ASSERT_TRUE(ran.WaitFor(kGenerous));
  EXPECT_GE(at - start, 20ms);
  EXPECT_FALSE(t.Stop());  // already ran
}

TEST(Timer, StopPreventsTheCall) {
  std::atomic<bool> ran{false};
  Timer t = AfterFunc(30ms, [&] { ran = true; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  {
    Timer dropped = AfterFunc(30ms, [&] { ran = true; });
  }  // the destructor stops it
  Timer moved_over = AfterFunc(30ms, [&] { ran = true; });
  moved_over = AfterFunc(1h, [] {});  // assignment stops the old one
  // A later timer that fires proves the earlier ones had their chance.
  Event later;
  Timer probe = AfterFunc(80ms, [&] { later.Set(); });
  ASSERT_TRUE(later.WaitFor(kGenerous));
  EXPECT_FALSE(ran.load());
}

TEST(Timer, StopWaitsForARunningCall) {
  Event entered;
  std::atomic<bool> finished{false};
  Timer t = AfterFunc(0s, [&] {
    entered.Set();
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  ASSERT_TRUE(entered.WaitFor(kGenerous));
  EXPECT_FALSE(t.Stop());
  EXPECT_TRUE(finished.load()) << "Stop returned while the call was running";
}

TEST(Timer, StopFromInsideTheCallDoesNotDeadlock) {
  Event armed, done;
  auto t = std::make_shared<Timer>();
  std::atomic<int> stop_result{-1};
  *t = AfterFunc(1ms, [&, t] {
    armed.Wait();  // until the handle holds this timer
    stop_result = t->Stop();
    done.Set();
  });
  armed.Set();
  ASSERT_TRUE(done.WaitFor(kGenerous));
  EXPECT_EQ(stop_result.load(), 0);
  t->Stop();
}

// The timer thread starts with the first timer. When the system refuses that thread (a limit on
// threads), AfterFunc fails and queues nothing; the next timer starts the thread, and every timer
// runs from then on. Run in a fresh process (this program again, this test only), where no timer
// has started the thread yet; it lowers the limit for its user, after becoming a user of its own
// when it runs as root, whom the limit does not hold.
constexpr char kFreshTimerChild[] = "BRENLOW_FRESH_TIMER_CHILD";

TEST(Timer, DISABLED_FirstTimerAtAThreadLimit) {
  if (std::getenv(kFreshTimerChild) == nullptr) GTEST_SKIP() << "run by FirstTimerAtAThreadLimit";
  const rlimit limit = testsupport::RefuseNewThreads();
  std::atomic<bool> refused_ran{false};
  EXPECT_THROW({ Timer refused = AfterFunc(0s, [&] { refused_ran = true; }); }, std::system_error);
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
  Event ran;
  Timer t = AfterFunc(0s, [&] { ran.Set(); });
  EXPECT_TRUE(ran.WaitFor(kGenerous)) << "no timer runs after the first one failed to start it";
  Event later;
  Timer probe = AfterFunc(1ms, [&] { later.Set(); });
  ASSERT_TRUE(later.WaitFor(kGenerous));
  EXPECT_FALSE(refused_ran.load()) << "the timer whose AfterFunc failed ran";
}

TEST(Timer, FirstTimerAtAThreadLimit) {
  const int status =
      testsupport::RunInFreshProcess(kFreshTimerChild, "Timer.DISABLED_FirstTimerAtAThreadLimit");
  ASSERT_TRUE(WIFEXITED(status)) << "the fresh process ended with status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the fresh process's verdict is in its output above";
}

// Thousands of deadlines and timers are served by the one timer thread.
TEST(Timer, ManyDeadlinesShareOneThread) {
  {
    Event warm;
    Timer t = AfterFunc(0s, [&] { warm.Set(); });  // the timer thread exists from here on
    ASSERT_TRUE(warm.WaitFor(kGenerous));
  }
  const int before = ThreadCount();
  ASSERT_GT(before, 0);

  std::mt19937 rng(7);
  constexpr int kContexts = 3000;
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  auto [parent, cancel_parent] = WithCancel(Context());
  for (int i = 0; i < kContexts; ++i) {
    ctxs.push_back(
        WithTimeout(i % 3 ? parent : Context(), std::chrono::microseconds(rng() % 50000)));
  }
  constexpr int kTimers = 1000;
  std::atomic<int> fired{0};
  Event all_fired;
  std::vector<Timer> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(AfterFunc(std::chrono::microseconds(rng() % 50000), [&] {
      if (++fired == kTimers) all_fired.Set();
    }));
  }
  int peak = ThreadCount();
  for (auto& [c, cancel] : ctxs) {
    ASSERT_TRUE(c.DoneEvent().WaitFor(kGenerous));
    EXPECT_TRUE(c.Err() == DeadlineExceeded);
    peak = std::max(peak, ThreadCount());
  }
  for (auto& [c, cancel] : ctxs) cancel();
  EXPECT_EQ(detail::ChildCount(parent), 0u);
  EXPECT_EQ(peak, before);
  ASSERT_TRUE(all_fired.WaitFor(kGenerous));
  EXPECT_EQ(ThreadCount(), before);
  cancel_parent();
}

}  // namespace
}  // namespace brenlow::base
