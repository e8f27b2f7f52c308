// Owned file descriptors, close-on-exec pipes, and reading a descriptor as lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/errors.h"

namespace brenlow::sys {

// Owns one descriptor; closes it on destruction. Movable.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
};

struct PipeEnds {
  Fd read, write;
};
// A pipe whose two ends are close-on-exec. Error: "pipe: <strerror>".
base::Result<PipeEnds> Pipe();

// Writes all of data, retrying after short writes and EINTR; never raises SIGPIPE (a closed
// reader gives the error "write |1: broken pipe"). Errors read "write |1: <strerror>".
//
// SIGPIPE: the first call (and the first Start) sets SIGPIPE to ignored for the whole process, as
// Go's runtime does for descriptors other than standard output and error, so that a write to a
// closed pipe or socket anywhere in the daemon gives EPIPE instead of ending it. Children always
// start with the default disposition, so tools in a pipeline end as they would from a shell.
base::Error WriteAll(int fd, std::string_view data);

// Sets SIGPIPE to ignored, once, unless the process has a handler of its own for it.
void IgnoreSigpipe();

// The error text of an errno value as Go prints it: strerror with a lower-case first letter
// ("no such file or directory", "permission denied", "broken pipe").
std::string ErrnoText(int err);

// Reads a descriptor line by line. A line ends at "\n"; a last line without one is returned when
// the input ends; one "\r" at the end of a line is dropped. The buffer starts at initial bytes
// and grows as needed up to max bytes, which must hold a line together with its "\n": a longer
// line ends reading with ErrLineTooLong.
class LineReader {
 public:
  static constexpr size_t kInitialBuffer = 64 * 1024;
  static constexpr size_t kMaxBuffer = 10 * 1024 * 1024;

  // With stop_fd >= 0, reading also ends, with ErrStopped, once stop_fd is readable: the way to
  // stop a reader blocked on output that a grandchild outside our reach may hold open forever.
  // As at the end of input, a last line without "\n" read before the stop still comes out.
  explicit LineReader(int fd, size_t initial = kInitialBuffer, size_t max = kMaxBuffer,
                      int stop_fd = -1);
  // The next line, or nullopt at the end of input or on an error (see err()).
  std::optional<std::string> Next();
  // As Next, without a copy: the view is valid until the next call.
  std::optional<std::string_view> NextView();
  // Whether the next call returns without reading: a whole line, or the end, is at hand. Views
  // that NextView gave stay valid over calls that do not read.
  bool Buffered() const;
  // No error at a clean end of input; ErrLineTooLong; or the read error.
  const base::Error& err() const { return err_; }

 private:
  int fd_;
  int stop_fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  base::Error err_;
};

// "bufio.Scanner: token too long"
extern const base::Error ErrLineTooLong;
// "reading stopped": the stop descriptor of a LineReader or WaitReadable became readable.
extern const base::Error ErrStopped;

// Waits until fd is readable (or at its end) or stop_fd is readable; false when stopped. With
// stop_fd < 0 it returns true at once and the caller's read blocks as usual.
bool WaitReadable(int fd, int stop_fd);

}  // namespace brenlow::sys
