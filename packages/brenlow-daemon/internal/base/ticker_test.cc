#include "internal/base/ticker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/testsupport/process.h"

namespace brenlow::base {
namespace {

using namespace std::chrono_literals;

// Long enough that only a real fault (a lost tick, a deadlock) reaches it.
constexpr auto kGenerous = 10s;

// Where the ticks run; every behaviour below holds for both.
// A ticker that started (its thread may only be refused at a limit on threads).
Ticker MustStart(const Context& ctx, Duration period, std::function<bool()> tick,
                 TickerOptions opts = {}) {
  auto started = StartTicker(ctx, period, std::move(tick), opts);
  EXPECT_FALSE(started.err) << started.err.Message();
  return std::move(started.value);
}

struct Mode {
  const char* name;
  bool on_timer_thread;
};
constexpr Mode kModes[] = {{"own thread", false}, {"timer thread", true}};

TickerOptions Options(const Mode& m, bool keep_late = false) {
  return TickerOptions{.on_timer_thread = m.on_timer_thread, .keep_late = keep_late};
}

// The times of the ticks seen so far.
class Ticks {
 public:
  // Records a tick; returns its number, from 1.
  int Add() {
    std::lock_guard lock(mu_);
    times_.push_back(Clock::now());
    return static_cast<int>(times_.size());
  }
  std::vector<Clock::time_point> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  size_t Count() const { return Times().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

// Each tick comes at its grid point start + k·period, never earlier, and well before the next
// one: a tick that takes half a period does not push the later ones back.
TEST(Ticker, TicksOnTheGridOfItsStart) {
  constexpr auto kPeriod = 200ms;
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    Ticks ticks;
    Event fourth;
    const auto start = Clock::now();
    Ticker t = MustStart(
        Context::Background(), kPeriod,
        [&] {
          const int n = ticks.Add();
          if (n == 4) fourth.Set();
          std::this_thread::sleep_for(kPeriod / 2);
          return n < 4;  // false: the ticking ends
        },
        Options(m));
    ASSERT_TRUE(fourth.WaitFor(kGenerous));
    t.Stop();
    const auto times = ticks.Times();
    ASSERT_EQ(times.size(), 4u);
    for (size_t i = 0; i < times.size(); ++i) {
      const auto k = static_cast<int>(i) + 1;
      EXPECT_GE(times[i], start + k * kPeriod) << "tick " << k << " came early";
      EXPECT_LT(times[i], start + (k + 1) * kPeriod) << "tick " << k << " drifted off the grid";
    }
  }
}

// A tick that falls due while the one before still runs is dropped, or with keep_late run as soon
// as that one returns.
TEST(Ticker, ATickThatFallsDueDuringALongOneIsDroppedOrKept) {
  constexpr auto kPeriod = 300ms;
  struct Case {
    bool keep_late;
  };
  for (const Mode& m : kModes) {
    for (const Case& c : {Case{false}, Case{true}}) {
      SCOPED_TRACE(std::string(m.name) + (c.keep_late ? ", keep_late" : ", drop"));
      Ticks ticks;
      Event second;
      const auto start = Clock::now();
      Ticker t = MustStart(
          Context::Background(), kPeriod,
          [&] {
            // The first tick runs past the second grid point, to halfway to the third.
            if (ticks.Add() == 1) std::this_thread::sleep_until(start + kPeriod * 5 / 2);
            if (ticks.Count() == 2) second.Set();
            return ticks.Count() < 2;
          },
          Options(m, c.keep_late));
      ASSERT_TRUE(second.WaitFor(kGenerous));
      t.Stop();
      const auto times = ticks.Times();
      ASSERT_EQ(times.size(), 2u);
      if (c.keep_late) {
        EXPECT_LT(times[1], start + 3 * kPeriod) << "the late tick waited for the next one";
      } else {
        EXPECT_GE(times[1], start + 3 * kPeriod) << "a tick missed during the long one came";
      }
    }
  }
}

// The ticking ends from inside a tick, by Stop or by dropping the ticker, without waiting for the
// tick itself; no tick follows.
TEST(Ticker, StopFromInsideATick) {
  constexpr auto kPeriod = 5ms;
  struct Case {
    const char* name;
    bool drop_handle;
  };
  for (const Mode& m : kModes) {
    for (const Case& c : {Case{"Stop", false}, Case{"drop the ticker", true}}) {
      SCOPED_TRACE(std::string(m.name) + ", " + c.name);
      Ticks ticks;
      Event stopped;
      // The tick touches t only once it has been stored.
      std::mutex stored;
      std::unique_lock hold(stored);
      Ticker t;
      t = MustStart(
          Context::Background(), kPeriod,
          [&] {
            bool second = false;
            {
              std::lock_guard lock(stored);
              second = ticks.Add() == 2;
              if (second && c.drop_handle) t = Ticker();
              if (second && !c.drop_handle) t.Stop();
            }
            // Nothing of the test's is touched after this: a dropped ticker's thread is not
            // joined.
            if (second) stopped.Set();
            return true;
          },
          Options(m));
      hold.unlock();
      ASSERT_TRUE(stopped.WaitFor(kGenerous));
      std::this_thread::sleep_for(10 * kPeriod);  // time for ticks that must not come
      EXPECT_EQ(ticks.Count(), 2u);
    }
  }
}

// Stop waits for a tick under way; after it returns, none runs and none starts.
TEST(Ticker, StopWaitsForATickUnderWayAndNoneComesAfter) {
  constexpr auto kPeriod = 5ms;
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    Ticks ticks;
    std::atomic<bool> inside{false};
    Event entered, release;
    Ticker t = MustStart(
        Context::Background(), kPeriod,
        [&] {
          inside = true;
          if (ticks.Add() == 3) {
            entered.Set();
            release.Wait();
            std::this_thread::sleep_for(10ms);  // still inside well after the release
          }
          inside = false;
          return true;
        },
        Options(m));
    ASSERT_TRUE(entered.WaitFor(kGenerous));
    std::atomic<bool> returned{false};
    bool inside_at_return = true;
    std::thread stopper([&] {
      t.Stop();
      inside_at_return = inside.load();
      returned = true;
    });
    std::this_thread::sleep_for(50ms);  // time for a Stop that does not wait to return
    EXPECT_FALSE(returned.load()) << "Stop returned while the tick ran";
    release.Set();
    stopper.join();
    EXPECT_FALSE(inside_at_return);
    t.Stop();  // a second Stop does nothing
    std::this_thread::sleep_for(10 * kPeriod);
    EXPECT_EQ(ticks.Count(), 3u);
  }
}

// Stopped at random points of a fast ticker, from another thread: once Stop has returned, no tick
// is running and none comes.
TEST(Ticker, NoTickAfterStopReturns) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    for (int round = 0; round < 50; ++round) {
      std::atomic<int> count{0};
      std::atomic<bool> inside{false};
      Ticker t = MustStart(
          Context::Background(), 100us,
          [&] {
            inside = true;
            ++count;
            inside = false;
            return true;
          },
          Options(m));
      std::this_thread::sleep_for(std::chrono::microseconds(round * 40));
      t.Stop();
      EXPECT_FALSE(inside.load());
      const int after = count.load();
      std::this_thread::sleep_for(2ms);
      EXPECT_EQ(count.load(), after) << "round " << round;
    }
  }
}

// The end of the ticker's context ends the ticking, even from inside a tick; a context that has
// ended already starts none.
TEST(Ticker, TheContextEndingEndsIt) {
  constexpr auto kPeriod = 5ms;
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Ticks ticks;
    Event cancelled;
    Ticker t = MustStart(
        ctx, kPeriod,
        [&, &cancel = cancel] {
          if (ticks.Add() == 2) {
            cancel();
            cancelled.Set();
          }
          return true;
        },
        Options(m));
    ASSERT_TRUE(cancelled.WaitFor(kGenerous));
    std::this_thread::sleep_for(10 * kPeriod);
    EXPECT_EQ(ticks.Count(), 2u);

    std::atomic<int> late{0};
    Ticker never = MustStart(
        ctx, kPeriod,
        [&] {
          ++late;
          return true;
        },
        Options(m));
    std::this_thread::sleep_for(10 * kPeriod);
    never.Stop();
    EXPECT_EQ(late.load(), 0);
  }
}

TEST(Ticker, AZeroOrNegativePeriodStartsNothing) {
  for (const Mode& m : kModes) {
    for (Duration period : {Duration::zero(), Duration(-1ms)}) {
      std::atomic<int> count{0};
      Ticker t = MustStart(
          Context::Background(), period,
          [&] {
            ++count;
            return true;
          },
          Options(m));
      std::this_thread::sleep_for(20ms);
      t.Stop();
      EXPECT_EQ(count.load(), 0) << m.name;
    }
  }
}

// At a limit on threads (a busy user's processes can reach it) a ticker that needs a thread of its
// own fails with the system's reason instead of throwing, which would end the daemon. Run in a
// fresh process (this program again, this test only) that lowers the limit for its user, after
// becoming a user of its own when it runs as root, whom the limit does not hold.
constexpr char kThreadLimitChild[] = "BRENLOW_TICKER_THREAD_LIMIT_CHILD";

TEST(Ticker, DISABLED_AtAThreadLimit) {
  if (std::getenv(kThreadLimitChild) == nullptr) GTEST_SKIP() << "run by AtAThreadLimitFails";
  const rlimit limit = testsupport::RefuseNewThreads();
  std::atomic<int> ticks{0};
  auto refused = StartTicker(Context::Background(), 1ms, [&] { return ++ticks, true; });
  EXPECT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message().rfind("starting a thread: ", 0), 0u) << refused.err.Message();
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
  Event ticked;
  auto started = StartTicker(Context::Background(), 1ms, [&] {
    ticked.Set();
    return false;
  });
  ASSERT_FALSE(started.err) << started.err.Message();
  EXPECT_TRUE(ticked.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(ticks.load(), 0) << "the refused ticker ticked";
}

TEST(Ticker, AtAThreadLimitFails) {
  const int status =
      testsupport::RunInFreshProcess(kThreadLimitChild, "Ticker.DISABLED_AtAThreadLimit");
  ASSERT_TRUE(WIFEXITED(status)) << "the fresh process ended with status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the fresh process's verdict is in its output above";
}

}  // namespace
}  // namespace brenlow::base
