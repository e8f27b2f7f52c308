#include "platform/decoded_rows.h"

#include <limits>

namespace addon::platform {

void DecodedRows::publish(int rows) {
  {
    std::lock_guard lock(mutex_);
    if (rows <= rows_) return;
    rows_ = rows;
  }
  changed_.notify_all();
}

void DecodedRows::end(bool whole) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    whole_ = whole;
    if (whole) rows_ = std::numeric_limits<int>::max();
  }
  changed_.notify_all();
}

bool DecodedRows::waitFor(int rows) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return rows_ >= rows || ended_; });
  return rows_ >= rows;
}

}  // namespace addon::platform
