#include "internal/base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>

#include "internal/testsupport/files.h"
#include "internal/testsupport/process.h"

namespace brenlow::base {
namespace {

using namespace std::chrono_literals;

std::atomic<int> interrupts{0};
void CountInterrupt(int) { ++interrupts; }

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// The scheduling state of one of our threads ('S' while it sleeps in a blocking call).
char ThreadState(pid_t tid) {
  const std::string stat =
      testsupport::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// A write into a full pipe fails with EINTR when a signal comes before any byte went out (the
// handler has no SA_RESTART), and a write larger than the pipe goes out in short writes: neither
// ends it, and every byte arrives, in order.
TEST(WriteFull, GoesOnAfterAnInterruptAndShortWrites) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = CountInterrupt;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  Pipe p;
  const int pipe_size = ::fcntl(p.read, F_GETPIPE_SZ);
  ASSERT_GT(pipe_size, 0);
  // Fill the pipe first, so that the write blocks before it has written anything.
  const int flags = ::fcntl(p.write, F_GETFL);
  ASSERT_EQ(::fcntl(p.write, F_SETFL, flags | O_NONBLOCK), 0);
  size_t filler = 0;
  const std::string chunk(4096, '-');
  for (ssize_t n; (n = ::write(p.write, chunk.data(), chunk.size())) > 0;) filler += n;
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(p.write, F_SETFL, flags), 0);

  std::string data(3 * static_cast<size_t>(pipe_size) + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::atomic<pid_t> tid{0};
  std::atomic<int> result{-1};
  std::thread writer([&] {
    tid = ::gettid();
    result = WriteFull(p.write, data);
    ::close(std::exchange(p.write, -1));  // the reader below reads to the end
  });
  // Once the writer sleeps in its write, interrupt it.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return tid.load() != 0 && ThreadState(tid.load()) == 'S'; }, 30s));
  ASSERT_EQ(::pthread_kill(writer.native_handle(), SIGUSR1), 0);
  EXPECT_TRUE(testsupport::Eventually([] { return interrupts.load() == 1; }, 30s));

  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p.read, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result.load(), 0);
  ASSERT_EQ(got.size(), filler + data.size());
  EXPECT_TRUE(got.substr(filler) == data);
}

TEST(WriteFull, ReportsTheErrnoOfTheFailedWrite) {
  struct Case {
    int fd;
    std::string data;
    int want;
  } cases[] = {
      {-1, "x", EBADF}, {-1, "", 0},  // nothing to write: no write is made
  };
  for (const auto& c : cases) EXPECT_EQ(WriteFull(c.fd, c.data), c.want) << c.fd << c.data;

  Pipe p;
  ::close(p.write);
  p.write = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // open, but not for writing
  ASSERT_GE(p.write, 0);
  EXPECT_EQ(WriteFull(p.write, "x"), EBADF);
}

}  // namespace
}  // namespace brenlow::base
