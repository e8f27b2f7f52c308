// Reading a child's output as lines, with a way to stop a reader that is blocked waiting for
// output that may never come (a grandchild outside our reach can hold the pipe open forever).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/errors.h"

namespace brenlow::jsonrpc {

// "reading stopped": the stop descriptor became readable.
extern const base::Error ErrStopped;

// Reads fd line by line. A line ends at "\n"; a last line without one is returned when the
// input ends; one "\r" at the end of a line is dropped. The buffer starts at initial bytes and
// grows up to max bytes, which must hold a line with its "\n": a longer line ends reading with
// sys::ErrLineTooLong. Reading also ends, with ErrStopped, once stop_fd (when >= 0) is readable.
class LineReader {
 public:
  LineReader(int fd, int stop_fd, size_t initial, size_t max);
  // The next line, or nullopt at the end of input, on a read error, or when stopped.
  std::optional<std::string> Next();
  // No error at a clean end of input; else why reading ended.
  const base::Error& err() const { return err_; }

 private:
  // Reads more into the buffer; false when the input ended or failed (see eof_, err_).
  bool Fill();

  int fd_;
  int stop_fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  base::Error err_;
};

// Waits until fd is readable (or at its end) or stop_fd is readable. Returns false when stopped.
bool WaitReadable(int fd, int stop_fd);

}  // namespace brenlow::jsonrpc
