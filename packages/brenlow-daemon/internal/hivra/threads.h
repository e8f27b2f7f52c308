// Threads of the job channel. Each job and each model-menu request gets a thread of its own, with a
// stack sized for what it runs instead of the process default (8 MiB here): with a thousand jobs at
// once, mapping and unmapping default stacks is most of what starting a job costs. The channel's
// loop does not wait for them; its owner joins them when the channel is done with, so that nothing
// outlives it. Threads that have finished are joined whenever a new one starts, so the list stays
// short.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/errors.h"

namespace brenlow::hivra {

// Stacks of the channel's threads. The deepest path of a job runs the agent clients, whose JSON
// reading and writing keep their nesting on the heap: the most that the end-to-end tests used,
// built with AddressSanitizer (whose frames are several times larger), was about 40 KiB.
inline constexpr std::size_t kJobThreadStack = 512u << 10;
inline constexpr std::size_t kKeepaliveThreadStack = 256u << 10;

// A joinable thread with a stack of the given size.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  // Starts fn; fails with the system's reason (too many threads, no memory), leaving fn unrun.
  base::Error Start(std::size_t stack_bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr)) return Fail(e);
    int e = pthread_attr_setstacksize(&attr, stack_bytes);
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
  static base::Error Fail(int e) {
    char buf[128];
    return base::New(std::string("starting a thread: ") + ::strerror_r(e, buf, sizeof buf));
  }

  pthread_t id_{};
  bool started_ = false;
};

class ThreadGroup {
 public:
  explicit ThreadGroup(std::size_t stack_bytes) : stack_bytes_(stack_bytes) {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { JoinAll(); }

  base::Error Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    ReapLocked();
    auto entry = std::make_shared<Entry>();
    if (auto err = entry->thread.Start(stack_bytes_, [this, entry, fn = std::move(fn)] {
          fn();
          std::lock_guard lock(mu_);
          entry->done = true;
        })) {
      return err;
    }
    running_.push_back(std::move(entry));
    return {};
  }

  // Waits for every thread started so far, and for those they start meanwhile.
  void JoinAll() {
    for (;;) {
      std::list<std::shared_ptr<Entry>> all;
      {
        std::lock_guard lock(mu_);
        if (running_.empty()) return;
        all.swap(running_);
      }
      for (auto& e : all) e->thread.Join();
    }
  }

 private:
  struct Entry {
    Thread thread;
    bool done = false;
  };
  void ReapLocked() {
    for (auto it = running_.begin(); it != running_.end();) {
      if ((*it)->done) {
        (*it)->thread.Join();  // it has left fn and is at its last instructions
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::size_t stack_bytes_;
  std::mutex mu_;
  std::list<std::shared_ptr<Entry>> running_;
};

}  // namespace brenlow::hivra
