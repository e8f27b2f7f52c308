#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "internal/hivra/types.h"

namespace brenlow::hivra {

namespace {

struct Ticking {
  base::Duration interval;
  std::atomic<bool>* active;
  std::function<void()> send;
  base::Clock::time_point next;
  // Where the job stands: in the due map until a tick finds it inactive or it is stopped; in the
  // ready list from a tick until the sender takes it; sending while its call is under way.
  std::multimap<base::Clock::time_point, std::shared_ptr<Ticking>>::iterator due;
  bool ticking = true;
  std::list<std::shared_ptr<Ticking>>::iterator ready;
  bool queued = false;
  bool sending = false;
  bool stopped = false;
};

}  // namespace

struct Keepalives::State {
  std::mutex mu;
  std::condition_variable work;  // the sender: something is ready, or quit
  std::condition_variable sent;  // a stop: a call has ended
  std::multimap<base::Clock::time_point, std::shared_ptr<Ticking>> due;
  std::list<std::shared_ptr<Ticking>> ready;
  base::Timer timer;
  base::Clock::time_point armed = base::Clock::time_point::max();
  Thread sender;
  bool quit = false;

  // Arms the one timer for the earliest tick when it is not armed that early yet. The timer it
  // replaces is handed back, to be stopped without mu held: stopping waits for a running timer
  // function, which takes mu.
  base::Timer ArmLocked(const std::weak_ptr<State>& self) {
    if (due.empty() || quit) return {};
    const auto earliest = due.begin()->first;
    if (earliest >= armed) return {};
    armed = earliest;
    base::Timer old = std::move(timer);
    timer = base::AfterFunc(earliest - base::Clock::now(), [self] {
      if (auto st = self.lock()) st->Fire(self);
    });
    return old;
  }

  // On the timer thread: moves the jobs whose tick has come to the ready list.
  void Fire(const std::weak_ptr<State>& self) {
    base::Timer old;
    {
      std::lock_guard lock(mu);
      armed = base::Clock::time_point::max();
      const auto now = base::Clock::now();
      while (!due.empty() && due.begin()->first <= now) {
        std::shared_ptr<Ticking> t = due.begin()->second;
        due.erase(due.begin());
        if (!t->active->load()) {
          t->ticking = false;  // the job's handler has returned: no more ticks
          continue;
        }
        if (!t->queued && !t->sending) {
          t->ready = ready.insert(ready.end(), t);
          t->queued = true;
        }
        do t->next += t->interval;
        while (t->next <= now);  // ticks missed meanwhile are dropped
        t->due = due.emplace(t->next, t);
      }
      old = ArmLocked(self);
      if (!ready.empty() && !quit) {
        // A failed start leaves the ready jobs where they are; the next tick tries again.
        if (sender.Joinable() || !sender.Start(kKeepaliveThreadStack, [this] { SendLoop(); })) {
          work.notify_one();
        }
      }
    }
  }

  void SendLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return quit || !ready.empty(); });
      if (ready.empty()) return;
      std::shared_ptr<Ticking> t = std::move(ready.front());
      ready.pop_front();
      t->queued = false;
      if (!t->active->load()) continue;
      t->sending = true;
      lock.unlock();
      t->send();
      lock.lock();
      t->sending = false;
      sent.notify_all();
    }
  }

  void Stop(const std::shared_ptr<Ticking>& t) {
    std::unique_lock lock(mu);
    if (t->stopped) return;
    t->stopped = true;
    if (t->ticking) due.erase(t->due);
    t->ticking = false;
    if (t->queued) ready.erase(t->ready);
    t->queued = false;
    sent.wait(lock, [&] { return !t->sending; });
  }
};

Keepalives::Keepalives() : st_(std::make_shared<State>()) {}

Keepalives::~Keepalives() {
  base::Timer timer;
  {
    std::lock_guard lock(st_->mu);
    st_->quit = true;
    timer = std::move(st_->timer);
    st_->work.notify_all();
  }
  timer.Stop();
  st_->sender.Join();
}

std::function<void()> Keepalives::Start(base::Duration interval, std::atomic<bool>& active,
                                        std::function<void()> send) {
  if (interval <= base::Duration::zero()) return [] {};
  auto t = std::make_shared<Ticking>();
  t->interval = interval;
  t->active = &active;
  t->send = std::move(send);
  t->next = base::Clock::now() + interval;
  base::Timer old;
  {
    std::lock_guard lock(st_->mu);
    t->due = st_->due.emplace(t->next, t);
    old = st_->ArmLocked(st_);
  }
  old.Stop();
  return [st = st_, t] { st->Stop(t); };
}

}  // namespace brenlow::hivra
