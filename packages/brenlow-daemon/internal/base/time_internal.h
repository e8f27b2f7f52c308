// Time helpers shared by the events, the timer thread and the contexts (context.h).
#pragma once

#include <chrono>

#include "internal/base/context.h"

namespace brenlow::base::detail {

// Condition variables get waits of at most this length, so that far-away times (time_point::max)
// never reach the conversion to the OS's time representation; callers loop anyway.
constexpr auto kMaxWaitSlice = std::chrono::hours(24);

inline Clock::time_point WaitLimit(Clock::time_point until) {
  auto now = Clock::now();
  if (until - now > kMaxWaitSlice) return now + kMaxWaitSlice;
  return until;
}

inline Clock::time_point AddSaturated(Clock::time_point t, Duration d) {
  if (d > Duration::zero() && t > Clock::time_point::max() - d) return Clock::time_point::max();
  if (d < Duration::zero() && t < Clock::time_point::min() - d) return Clock::time_point::min();
  return t + d;
}

}  // namespace brenlow::base::detail
