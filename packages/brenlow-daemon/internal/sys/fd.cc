#include "internal/sys/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "internal/base/io.h"

namespace brenlow::sys {

const base::Error ErrLineTooLong = base::New("bufio.Scanner: token too long");

namespace {

// strerror_r is the GNU variant on glibc and the XSI one elsewhere; overloads take either.
[[maybe_unused]] const char* StrerrorResult(const char* r, const char*) { return r; }
[[maybe_unused]] const char* StrerrorResult(int r, const char* buf) {
  return r == 0 ? buf : nullptr;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256] = {};
  const char* text = StrerrorResult(strerror_r(err, buf, sizeof buf), buf);
  std::string s = text ? text : "errno " + std::to_string(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::Close() {
  // No retry on EINTR: Linux has released the descriptor already, and a retry could close a
  // descriptor another thread has just been given.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<PipeEnds> Pipe() {
  int fds[2];
#ifdef __APPLE__
  // No pipe2: a child started by another thread between these calls may inherit the pipe.
  if (::pipe(fds) != 0) return {{}, base::New("pipe: " + ErrnoText(errno))};
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return {{}, base::New("pipe: " + ErrnoText(errno))};
#endif
  return {PipeEnds{Fd(fds[0]), Fd(fds[1])}, {}};
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old = {};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;  // someone else's
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
  });
}

base::Error WriteAll(int fd, std::string_view data) {
  IgnoreSigpipe();
  if (const int err = base::WriteFull(fd, data)) return base::New("write |1: " + ErrnoText(err));
  return {};
}

const base::Error ErrStopped = base::New("reading stopped");

bool WaitReadable(int fd, int stop_fd) {
  if (stop_fd < 0) return true;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read report the problem
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

LineReader::LineReader(int fd, size_t initial, size_t max, int stop_fd)
    : fd_(fd), stop_fd_(stop_fd), max_(std::max<size_t>(max, 1)) {
  buf_.resize(std::clamp<size_t>(initial, 1, max_));
}

std::optional<std::string> LineReader::Next() {
  auto line = NextView();
  if (!line) return std::nullopt;
  return std::string(*line);
}

bool LineReader::Buffered() const {
  return eof_ || std::memchr(buf_.data() + start_, '\n', end_ - start_) != nullptr;
}

std::optional<std::string_view> LineReader::NextView() {
  for (;;) {
    // A complete line in the buffer, or the rest once the input has ended.
    std::string_view data(buf_.data() + start_, end_ - start_);
    size_t nl = data.find('\n');
    if (nl != std::string_view::npos || (eof_ && !data.empty())) {
      std::string_view line = data.substr(0, nl);
      start_ += nl == std::string_view::npos ? data.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (eof_) return std::nullopt;

    // Make room: move the partial line to the front, or grow when it fills the buffer.
    if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_) {
        err_ = ErrLineTooLong;
        eof_ = true;
        start_ = end_ = 0;
        return std::nullopt;
      }
      buf_.resize(std::min(buf_.size() * 2, max_));
    }

    if (!WaitReadable(fd_, stop_fd_)) {
      // As at the end of input: what was read before the stop still comes out.
      err_ = ErrStopped;
      eof_ = true;
      continue;
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      // As at the end of input: what was read before the error still comes out.
      err_ = base::New("read |0: " + ErrnoText(errno));
      eof_ = true;
    } else if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

}  // namespace brenlow::sys
