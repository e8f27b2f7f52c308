/*
 * Shares the count of finished rows between one decoding thread and the threads that draw, through
 * a single atomic int; release stores pair with acquire loads, so rows counted as final are
 * visible to a waiter.
 */
#include "platform/decoded_rows.h"

#include <limits>

namespace addon::platform {

namespace {
constexpr int kWhole = std::numeric_limits<int>::max();
}

void DecodedRows::publish(int rows) {
  // Only the decoding thread stores; the threads that draw only wait.
  if (rows <= published_.load(std::memory_order_relaxed)) return;
  published_.store(rows, std::memory_order_release);
  published_.notify_all();
}

void DecodedRows::end(bool whole) {
  const int rows = published_.load(std::memory_order_relaxed);
  // A failure after 5 rows stores -6, so waitFor(5) still succeeds and waitFor(6) fails. A failure
  // with no rows stores -1, which is distinct from 0 in progress.
  published_.store(whole ? kWhole : -rows - 1, std::memory_order_release);
  published_.notify_all();
}

bool DecodedRows::waitFor(int rows) const {
  for (;;) {
    const int now = published_.load(std::memory_order_acquire);
    if (now < 0) return -now - 1 >= rows;
    if (now >= rows) return true;
    // Blocks until the value differs from now; the loop then checks again.
    published_.wait(now, std::memory_order_acquire);
  }
}

}  // namespace addon::platform
