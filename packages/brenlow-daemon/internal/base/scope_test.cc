#include "internal/base/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace brenlow::base {
namespace {

using namespace std::chrono_literals;

// Guards run on every way out, in the reverse order of their declaration; a released one does
// not run.
TEST(ScopeExit, RunsOnEveryWayOutInReverseOrderUnlessReleased) {
  struct Case {
    const char* name;
    bool release_second;
    bool throws;
    std::string want;
  };
  const Case cases[] = {
      {"falls off the end", false, false, "cba"},
      {"second released", true, false, "ca"},
      {"an exception leaves", false, true, "cba"},
      {"released, then an exception", true, true, "ca"},
  };
  for (const Case& c : cases) {
    std::string ran;
    try {
      ScopeExit a([&] { ran += 'a'; });
      ScopeExit b([&] { ran += 'b'; });
      ScopeExit third([&] { ran += 'c'; });
      if (c.release_second) b.Release();
      if (c.throws) throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ran, c.want) << c.name;
  }
}

// A guard owns what it holds: a moved-in handle is handed on when the guard runs.
TEST(ScopeExit, HandsOnWhatItHolds) {
  auto held = std::make_shared<int>(7);
  std::shared_ptr<int> handed;
  {
    ScopeExit give([p = held, &handed]() mutable { handed = std::move(p); });
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(handed, held);
  EXPECT_EQ(held.use_count(), 2);  // the guard's copy went to handed, not twice
}

// The handle runs its function on the first call only, from any copy and any thread; calls made
// meanwhile return only once that run has ended.
TEST(OnceFunc, RunsOnceAndEveryCallReturnsAfterThatRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
  Event entered, release;
  auto stop = OnceFunc([&] {
    ++runs;
    entered.Set();
    release.Wait();
    done = true;
  });
  auto copy = stop;

  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  std::atomic<int> returned_before_done{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      (i % 2 ? copy : stop)();
      if (!done.load()) ++returned_before_done;
    });
  }
  ASSERT_TRUE(entered.WaitFor(10s));
  std::this_thread::sleep_for(20ms);  // time for callers that do not wait to return
  release.Set();
  for (auto& t : callers) t.join();
  stop();
  copy();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(returned_before_done.load(), 0);
}

}  // namespace
}  // namespace brenlow::base
