#include "internal/sys/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brenlow::sys {

namespace {

constexpr size_t kChunk = 64 * 1024;

base::Error ErrInputClosed() { return base::New("write |1: file already closed"); }

void SetNonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---- StopSignal ----

void StopSignal::EndWatches() {
  std::vector<base::Registration> regs;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    regs.swap(regs_);
  }
  regs.clear();  // waits for a callback that is running; later ones never run
  std::vector<base::Timer> timers;
  {
    std::lock_guard lock(mu_);
    timers.swap(timers_);
  }
  timers.clear();  // stops them, waiting for one that is running
  base::Timer idle;
  {
    std::lock_guard lock(mu_);
    idle = std::move(idle_timer_);
  }
  // Stops it, waiting for a look that is running; one that runs now sees closing_ and sets no
  // further timer.
  idle.Stop();
}

base::Error StopSignal::Open() {
  auto p = Pipe();
  if (!p.ok()) return p.err;
  pipe_ = std::move(p.value);
  return {};
}

void StopSignal::Stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(pipe_.write.get(), &b, 1);
}

void StopSignal::StopWhen(const base::Context& ctx) {
  base::Registration reg = ctx.OnDone([this] { Stop(); });
  std::lock_guard lock(mu_);
  regs_.push_back(std::move(reg));
}

void StopSignal::StopAfter(const base::Context& ctx, base::Duration grace) {
  base::Registration reg = ctx.OnDone([this, grace] {
    std::lock_guard lock(mu_);
    if (!closing_) timers_.push_back(base::AfterFunc(grace, [this] { Stop(); }));
  });
  std::lock_guard lock(mu_);
  regs_.push_back(std::move(reg));
}

void StopSignal::StopWhenIdleAfter(const base::Context& ctx, base::Duration grace, int fd) {
  base::Registration reg = ctx.OnDone([this, grace, fd] {
    std::lock_guard lock(mu_);
    if (!closing_) idle_timer_ = base::AfterFunc(grace, [this, fd] { CheckIdle(fd); });
  });
  std::lock_guard lock(mu_);
  regs_.push_back(std::move(reg));
}

void StopSignal::CheckIdle(int fd) {
  if (Stopped()) return;
  if (!HasWaitingBytes(fd)) {
    // Nothing the child wrote is left to read, and nobody is writing just now (or the output has
    // ended, which the stop tells the reader just as well).
    Stop();
    return;
  }
  // Bytes not yet read: look again once the reader has had time for them.
  std::lock_guard lock(mu_);
  if (!closing_) idle_timer_ = base::AfterFunc(idleRecheck, [this, fd] { CheckIdle(fd); });
}

bool HasWaitingBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// ---- Reading ----

base::Error CopyStream(int fd, const StopSignal* stop, const ChunkSink& sink) {
  const int stop_fd = stop ? stop->fd() : -1;
  std::string buf(kChunk, '\0');
  for (;;) {
    if (!WaitReadable(fd, stop_fd)) return ErrStopped;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      if (sink) sink(std::string_view(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    return base::New("read |0: " + ErrnoText(errno));
  }
}

base::Error SplitLines(int fd, const StopSignal* stop, const LineSink& sink, size_t initial,
                       size_t max) {
  LineReader lines(fd, initial, max, stop ? stop->fd() : -1);
  while (auto line = lines.NextView()) {
    if (!sink(*line)) return {};
  }
  return lines.err();
}

base::Error SplitLineBatches(int fd, const StopSignal* stop, const LineBatchSink& sink,
                             size_t initial, size_t max) {
  LineReader lines(fd, initial, max, stop ? stop->fd() : -1);
  std::vector<std::string_view> batch;
  while (auto line = lines.NextView()) {
    batch.push_back(*line);
    if (lines.Buffered()) continue;
    if (!sink(batch)) return {};
    batch.clear();
  }
  if (!batch.empty()) (void)sink(batch);
  return lines.err();
}

void StreamCopier::Start(Fd fd, const StopSignal* stop, ChunkSink sink) {
  fd_ = std::move(fd);
  thread_ = std::thread([this, stop, sink = std::move(sink)] {
    (void)CopyStream(fd_.get(), stop, sink);
    done_.Set();
  });
}

void StreamCopier::Join() {
  if (thread_.joinable()) thread_.join();
  fd_.Close();
}

// ---- BoundedBuffer ----

size_t BoundedBuffer::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (keep_ == Keep::kFirst) {
    if (buf_.size() < limit_) buf_.append(p.substr(0, limit_ - buf_.size()));
  } else if (p.size() >= limit_) {
    buf_.assign(p.substr(p.size() - limit_));
  } else {
    if (buf_.size() + p.size() > limit_) buf_.erase(0, buf_.size() + p.size() - limit_);
    buf_.append(p);
  }
  return p.size();
}

std::string BoundedBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

// ---- ChildInput ----

ChildInput::~ChildInput() { Close(); }

base::Error ChildInput::Open(Fd fd) {
  auto p = Pipe();
  if (!p.ok()) {
    std::lock_guard lock(mu_);
    closed_ = true;
    return p.err;
  }
  wake_ = std::move(p.value);
  SetNonblocking(wake_.read.get());
  SetNonblocking(wake_.write.get());
  // Only the daemon's end: the child's end of the pipe is an open file of its own.
  SetNonblocking(fd.get());
  IgnoreSigpipe();
  std::lock_guard lock(mu_);
  fd_ = std::move(fd);
  return {};
}

void ChildInput::Wake() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.write.get(), &b, 1);
}

void ChildInput::DrainWake() {
  char buf[64];
  while (::read(wake_.read.get(), buf, sizeof buf) > 0) {
  }
}

base::Error ChildInput::Write(const base::Context& ctx, std::string_view data) {
  // Wakes this writer when ctx ends, whether it waits for the lock or for room in the pipe.
  base::Registration reg = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }  // a waiter is either before its check or asleep
    cv_.notify_all();
    Wake();
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || closed_ || ctx.Done(); });
    if (ctx.Done()) return ctx.Err();
    if (closed_ || !fd_.valid()) return ErrInputClosed();
    busy_ = true;
  }
  base::Error err = WriteAll(ctx, data);
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
  // The end of ctx kills the child, which breaks the pipe: the cause is ctx's end.
  if (err) {
    if (base::Error ended = ctx.Err()) return ended;
  }
  return err;
}

base::Error ChildInput::WriteAll(const base::Context& ctx, std::string_view data) {
  // fd_ is ours alone while busy_ is set: Close waits for that before it closes it.
  const int fd = fd_.get();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_.read.get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno != EINTR) return base::New("write |1: " + ErrnoText(errno));
      if (rc > 0 && fds[1].revents != 0) {
        DrainWake();
        if (base::Error ended = ctx.Err()) return ended;
        if (abandon_.load()) return ErrInputClosed();
      }
      continue;
    }
    return base::New("write |1: " + ErrnoText(n < 0 ? errno : EIO));
  }
  return {};
}

void ChildInput::Close(base::Duration grace) {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();  // writers waiting for the lock give up
  if (busy_ && !cv_.wait_for(lock, grace, [this] { return !busy_; })) {
    abandon_.store(true);
    Wake();
    cv_.wait(lock, [this] { return !busy_; });
  }
  fd_.Close();
}

}  // namespace brenlow::sys
