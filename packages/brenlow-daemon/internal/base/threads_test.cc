#include "internal/base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brenlow::base {
namespace {

using namespace std::chrono_literals;
using Threads = ThreadGroup::Threads;

// End cuts short the threads running when it is called, waits for them, and tells whether they
// all finished; a thread started afterwards is not hurried. The same for a group that joins its
// threads and one that lets them go.
TEST(ThreadGroup, EndHurriesTheRunningThreadsAndWaitsForThem) {
  for (Threads kind : {Threads::kJoined, Threads::kDetached}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ThreadGroup group(256u << 10, kind);
    Event release;  // holds the thread that does not heed its hurry
    Event first_done;
    std::atomic<int> hurried{0};
    ASSERT_FALSE(group.Spawn([&](const Event& hurry) {
      hurry.Wait();
      ++hurried;
      first_done.Set();
    }));
    ASSERT_FALSE(group.Spawn([&](const Event& hurry) {
      release.Wait();
      if (hurry.IsSet()) ++hurried;
    }));
    EXPECT_FALSE(group.End(100ms)) << "a thread was still running";
    ASSERT_TRUE(first_done.WaitFor(60s));
    EXPECT_EQ(hurried.load(), 1);

    release.Set();
    EXPECT_TRUE(group.End(60s));
    EXPECT_EQ(hurried.load(), 2);

    Event later_seen, later_go;
    bool later_hurried = true;
    ASSERT_FALSE(group.Spawn([&](const Event& hurry) {
      later_hurried = hurry.IsSet();
      later_seen.Set();
      later_go.Wait();
    }));
    ASSERT_TRUE(later_seen.WaitFor(60s));
    EXPECT_FALSE(later_hurried);
    later_go.Set();
    group.JoinAll();
  }
}

// JoinAll returns only once every thread has finished, those that a thread of the group started
// meanwhile included.
TEST(ThreadGroup, JoinAllWaitsForThreadsThatStartOthers) {
  for (Threads kind : {Threads::kJoined, Threads::kDetached}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ThreadGroup group(0, kind);
    std::atomic<int> ran{0};
    ASSERT_FALSE(group.Spawn([&] {
      (void)group.Spawn([&] {
        std::this_thread::sleep_for(50ms);  // still at work when the first has finished
        ++ran;
      });
      ++ran;
    }));
    group.JoinAll();
    EXPECT_EQ(ran.load(), 2);
  }
}

}  // namespace
}  // namespace brenlow::base
