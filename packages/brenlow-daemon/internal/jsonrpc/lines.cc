/*
 * Splits a descriptor's bytes into lines while letting a second descriptor end any wait for data.
 * Next looks for '\n' in the buffered window [start_, end_) and calls Fill only when none is
 * there. Fill moves the window to the front, grows the buffer up to max_, waits in poll, then
 * reads once into the free tail. End of input and errors stay set in eof_ and err_, so later calls
 * return what is buffered and then nullopt.
 */
#include "internal/jsonrpc/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/sys/fd.h"

namespace brenlow::jsonrpc {

const base::Error ErrStopped = base::New("reading stopped");

// With no stop descriptor it returns at once and read blocks alone; poll has no timeout. Errors
// other than EINTR return true so that read reports them.
bool WaitReadable(int fd, int stop_fd) {
  if (stop_fd < 0) return true;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read report the problem
    }
    // Checked before fds[0]: when both are ready, stopping wins over pending data.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

LineReader::LineReader(int fd, int stop_fd, size_t initial, size_t max)
    : fd_(fd), stop_fd_(stop_fd), max_(max) {
  buf_.resize(initial < max ? initial : max);
}

std::optional<std::string> LineReader::Next() {
  for (;;) {
    const char* data = buf_.data() + start_;
    size_t avail = end_ - start_;
    if (const void* nl = avail ? std::memchr(data, '\n', avail) : nullptr) {
      size_t n = static_cast<const char*>(nl) - data;
      std::string line(data, n);
      // Example: window "ab\r\ncd" with start_ 0 gives n 3, start_ 4 and the line "ab".
      start_ += n + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (eof_ || err_) {
      // Only a clean end returns an unterminated tail; after an error a partial line is dropped.
      if (eof_ && !err_ && avail > 0) {
        std::string line(data, avail);
        start_ = end_;
        if (line.back() == '\r') line.pop_back();
        return line;
      }
      return std::nullopt;
    }
    Fill();
  }
}

bool LineReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A full buffer here holds no '\n', so it doubles (1024 to 2048, capped at max_), and at max_
  // reading fails.
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_) {
      err_ = sys::ErrLineTooLong;
      return false;
    }
    buf_.resize(buf_.size() * 2 < max_ ? buf_.size() * 2 : max_);
  }
  if (!WaitReadable(fd_, stop_fd_)) {
    err_ = ErrStopped;
    return false;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    err_ = base::New("read |0: " + sys::ErrnoText(errno));
    return false;
  }
}

}  // namespace brenlow::jsonrpc
