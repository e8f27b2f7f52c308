// The job and model-menu threads of a job channel: started on demand, none awaited by the
// connection that carried them, all joined when the channel's loop ends so that nothing outlives
// it. Threads that have finished are joined whenever a new one starts, so the list stays short.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace brenlow::hivra {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { JoinAll(); }

  void Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    ReapLocked();
    auto entry = std::make_shared<Entry>();
    entry->thread = std::thread([this, entry, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      entry->done = true;
    });
    running_.push_back(std::move(entry));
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
      for (auto& e : all) e->thread.join();
    }
  }

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  void ReapLocked() {
    for (auto it = running_.begin(); it != running_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();  // it has left fn and is at its last instructions
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<std::shared_ptr<Entry>> running_;
};

}  // namespace brenlow::hivra
