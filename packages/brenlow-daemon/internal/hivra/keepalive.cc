#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "internal/base/scope.h"
#include "internal/base/ticker.h"
#include "internal/hivra/types.h"

namespace brenlow::hivra {

namespace {

struct Ticking {
  std::atomic<bool>* active;
  std::function<void()> send;
  base::Ticker ticker;
  // Where the job stands: in the ready list from a tick until the sender takes it; sending while
  // its call is under way.
  std::list<std::shared_ptr<Ticking>>::iterator ready;
  bool queued = false;
  bool sending = false;
};

}  // namespace

struct Keepalives::State {
  std::mutex mu;
  std::condition_variable work;  // the sender: something is ready, or quit
  std::condition_variable sent;  // a stop: a call has ended
  std::list<std::shared_ptr<Ticking>> ready;
  Thread sender;
  bool quit = false;

  // On the timer thread, at a job's tick: moves it to the ready list unless its last call is
  // still waiting or under way. False once the job's handler has returned: no more ticks.
  bool Tick(const std::shared_ptr<Ticking>& t) {
    if (!t->active->load()) return false;
    std::lock_guard lock(mu);
    if (!t->queued && !t->sending) {
      t->ready = ready.insert(ready.end(), t);
      t->queued = true;
    }
    if (!ready.empty() && !quit) {
      // A failed start leaves the ready jobs where they are; the next tick tries again.
      if (sender.Joinable() || !sender.Start(kKeepaliveThreadStack, [this] { SendLoop(); })) {
        work.notify_one();
      }
    }
    return true;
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
    t->ticker.Stop();  // waits for a tick under way, which takes mu
    std::unique_lock lock(mu);
    if (t->queued) ready.erase(t->ready);
    t->queued = false;
    sent.wait(lock, [&] { return !t->sending; });
  }
};

Keepalives::Keepalives() : st_(std::make_shared<State>()) {}

Keepalives::~Keepalives() {
  {
    std::lock_guard lock(st_->mu);
    st_->quit = true;
    st_->work.notify_all();
  }
  st_->sender.Join();
}

std::function<void()> Keepalives::Start(base::Duration interval, std::atomic<bool>& active,
                                        std::function<void()> send) {
  if (interval <= base::Duration::zero()) return [] {};
  auto t = std::make_shared<Ticking>();
  t->active = &active;
  t->send = std::move(send);
  auto tick = [st = std::weak_ptr<State>(st_), weak = std::weak_ptr<Ticking>(t)] {
    auto s = st.lock();
    auto job = weak.lock();
    return s && job && s->Tick(job);
  };
  // On the timer thread: starting it never fails.
  t->ticker = base::StartTicker(base::Context::Background(), interval, std::move(tick),
                                {.on_timer_thread = true})
                  .value;
  return base::OnceFunc([st = st_, t] { st->Stop(t); });
}

}  // namespace brenlow::hivra
