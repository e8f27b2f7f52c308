/*
 * Writes until the whole view is gone, retrying on EINTR and resuming after short writes, or
 * returns the failing errno.
 */
#include "internal/base/io.h"

#include <unistd.h>

#include <cerrno>

namespace brenlow::base {

int WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace brenlow::base
