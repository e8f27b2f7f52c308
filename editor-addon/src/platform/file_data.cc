/*
 * Reads a file by descriptor in 64 KiB chunks into one growing vector; an empty file gives an
 * empty vector, not nullopt.
 */
#include "platform/file_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace addon::platform {

std::optional<std::vector<std::uint8_t>> DataWithContentsOfFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other read error closes the file and gives
    // nullopt.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  ::close(fd);
  return data;
}

}  // namespace addon::platform
