#include <memory>
#include <mutex>
#include <thread>

#include "internal/hivra/types.h"

namespace brenlow::hivra {

std::function<void()> startKeepalive(base::Duration interval, std::atomic<bool>& active,
                                     std::function<void()> send) {
  if (interval <= base::Duration::zero()) return [] {};
  struct State {
    base::Event stop;
    std::thread thread;
    std::once_flag once;
  };
  auto st = std::make_shared<State>();
  st->thread = std::thread([st = st.get(), interval, &active, send = std::move(send)] {
    // A ticker: each tick falls interval after the one before, however long send took.
    auto next = base::Clock::now() + interval;
    for (;;) {
      if (base::WaitAny({&st->stop}, next) == 0) return;
      if (!active.load()) return;
      send();
      next += interval;
      auto now = base::Clock::now();
      while (next <= now) next += interval;  // ticks missed while send ran are dropped
    }
  });
  return [st] {
    std::call_once(st->once, [&] {
      st->stop.Set();
      st->thread.join();
    });
  };
}

}  // namespace brenlow::hivra
