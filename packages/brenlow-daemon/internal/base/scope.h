// Ending what a scope started: a guard that runs a function on every way out of a scope, and stop
// handles that act once however often they are called.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace brenlow::base {

// Runs fn when the scope ends, on every way out, unless released first. Guards of one scope run
// in the reverse order of their declaration, as destructors do:
//   base::ScopeExit deregisterOnExit([&] { deregister(s, timeout); });
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }

  // From now on the guard does nothing.
  void Release() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

// Makes a stop handle: the returned function runs fn on its first call only. A call made while
// that one runs waits until it has returned, so once any call has returned, what fn stops has
// stopped; later calls do nothing. Copies share the one run. fn must not call the handle itself.
inline std::function<void()> OnceFunc(std::function<void()> fn) {
  struct State {
    std::once_flag once;
    std::function<void()> fn;
  };
  auto st = std::make_shared<State>();
  st->fn = std::move(fn);
  return [st] { std::call_once(st->once, st->fn); };
}

}  // namespace brenlow::base
