// Threads that must end before their owner does: each job and model-menu request of the job
// channel, joined when the channel is done with, and the threads of the process itself that
// nobody waits for (the wind-down of a child whose caller has moved on), ended by the program's
// entry before the process exits or becomes another program. A group's threads get a stack sized
// for what they run, or the system's default: with a thousand jobs at once, mapping and unmapping
// default stacks (8 MiB here) is most of what starting a job costs. Threads that have finished are
// joined whenever a new one starts, so the list stays short.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::base {

// A joinable thread with a stack of the given size (zero: the system's default).
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  // Starts fn; fails with the system's reason (too many threads, no memory), leaving fn unrun.
  Error Start(std::size_t stack_bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr)) return Fail(e);
    int e = stack_bytes > 0 ? pthread_attr_setstacksize(&attr, stack_bytes) : 0;
    auto* heap = new std::function<void()>(std::move(fn));
    if (e == 0) e = pthread_create(&id_, &attr, &Trampoline, heap);
    pthread_attr_destroy(&attr);
    if (e != 0) {
      delete heap;
      return Fail(e);
    }
    started_ = true;
    return {};
  }
  bool Joinable() const { return started_; }
  // Lets the thread go: the system frees it when it ends, and Join does nothing.
  void Detach() {
    if (!started_) return;
    pthread_detach(id_);
    started_ = false;
  }
  void Join() {
    if (!started_) return;
    pthread_join(id_, nullptr);
    started_ = false;
  }

 private:
  static void* Trampoline(void* p) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
    (*fn)();
    return nullptr;
  }
  static Error Fail(int e) {
    char buf[128];
    return New(std::string("starting a thread: ") + ::strerror_r(e, buf, sizeof buf));
  }

  pthread_t id_{};
  bool started_ = false;
};

// Threads started and waited for together; the list of those that must end before its owner
// does.
class ThreadGroup {
 public:
  // kJoined: the group joins its threads. kDetached: each thread is let go of once started and
  // the group waits for the end of its work instead, for a group whose threads nobody may be left
  // to join (the process's own, when the process ends without ending them).
  enum class Threads { kJoined, kDetached };
  explicit ThreadGroup(std::size_t stack_bytes = 0, Threads threads = Threads::kJoined)
      : stack_bytes_(stack_bytes), threads_(threads) {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { JoinAll(); }

  // Starts fn on a thread of the group; fails with the system's reason, leaving fn unrun.
  Error Spawn(std::function<void()> fn) {
    return Spawn([fn = std::move(fn)](const Event&) { fn(); });
  }
  // As Spawn, for a thread whose waits End may cut short: fn gets the event that End sets. Each
  // thread has its own, so that one started after an End is not hurried.
  Error Spawn(std::function<void(const Event& hurry)> fn) {
    std::lock_guard lock(mu_);
    ReapLocked();
    auto entry = std::make_shared<Entry>();
    if (auto err = entry->thread.Start(stack_bytes_, [this, entry, fn = std::move(fn)] {
          fn(entry->hurry);
          std::lock_guard lock(mu_);
          entry->done = true;
          finished_.notify_all();
        })) {
      return err;
    }
    if (threads_ == Threads::kDetached) entry->thread.Detach();
    running_.push_back(std::move(entry));
    return {};
  }

  // Waits for every thread started so far, and for those they start meanwhile.
  void JoinAll() {
    for (;;) {
      std::list<std::shared_ptr<Entry>> all;
      {
        std::unique_lock lock(mu_);
        if (threads_ == Threads::kDetached) {
          finished_.wait(lock, [this] { return AllDoneLocked(); });
        }
        if (running_.empty()) return;
        all.swap(running_);
      }
      for (auto& e : all) e->thread.Join();
    }
  }

  // Hurries every thread running now and waits up to timeout for them to finish; false when
  // some had not by then (those are left to run).
  bool End(Duration timeout) {
    std::unique_lock lock(mu_);
    for (auto& e : running_) e->hurry.Set();
    const bool all = finished_.wait_for(lock, timeout, [this] { return AllDoneLocked(); });
    ReapLocked();
    return all;
  }

 private:
  struct Entry {
    Thread thread;
    Event hurry;
    bool done = false;  // guarded by mu_
  };
  bool AllDoneLocked() const {
    for (const auto& e : running_) {
      if (!e->done) return false;
    }
    return true;
  }
  void ReapLocked() {
    for (auto it = running_.begin(); it != running_.end();) {
      if ((*it)->done) {
        (*it)->thread.Join();  // it has left fn and is at its last instructions (if joined)
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::size_t stack_bytes_;
  const Threads threads_;
  std::mutex mu_;
  std::condition_variable finished_;  // a thread has finished
  std::list<std::shared_ptr<Entry>> running_;
};

// The process's own threads, which nobody else joins: the wind-downs of children whose callers
// did not wait for them. Never destroyed, since they may run while the process ends.
ThreadGroup& ProcessThreads();

// Cuts short the process's own threads (ProcessThreads().End) and waits up to timeout for them;
// false when some had not finished by then. For the program's entry, last, so that none is still
// at work while the process exits or becomes another program.
inline constexpr Duration kEndProcessThreadsTimeout = std::chrono::seconds(5);
bool EndProcessThreads(Duration timeout = kEndProcessThreadsTimeout);

}  // namespace brenlow::base
