// What a test checks of this process and of the children it started: descriptors and threads
// left behind, processes gone, and conditions waited for.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace brenlow::testsupport {

// The entries of a folder whose names do not start with "." ("." and ".." among them).
int CountEntries(const char* dir);

// The open descriptors of this process (the one that lists them among them), and its threads.
inline int FdCount() { return CountEntries("/proc/self/fd"); }
inline int ThreadCount() { return CountEntries("/proc/self/task"); }

// Open descriptors and threads of this process.
struct Resources {
  int fds = FdCount();
  int threads = ThreadCount();
};

// The resources before a call, after starting the process-wide timer thread that the first
// deadline starts once for good.
Resources Baseline();

// True once the process is back to the descriptors and threads it had before a call: every pipe
// closed and every reader, waiter and copier thread ended.
bool ReleasedSince(const Resources& before);

// Polls cond every 10 ms until it holds or the bound passes.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds bound = std::chrono::seconds(5));

// True once the process is gone and reaped (no zombie left behind).
bool ProcessGone(pid_t pid);

// The pid a child wrote to the file, once it is there (0 when it does not come).
pid_t ReadPid(const std::string& path);

// Lowers this process's limit of open descriptors so that exactly free more can be opened, until
// destroyed: the way to make the next pipes fail. Only while no other thread opens descriptors,
// and not under the address sanitizer, whose checks make pipes of their own.
class FdLimit {
 public:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kUsable = false;
#else
  static constexpr bool kUsable = true;
#endif

  explicit FdLimit(int free);
  ~FdLimit();
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

 private:
  rlimit old_{};
};

// Runs the test named by filter (a disabled one, so that only this runs it) in a fresh copy of
// this test program, with the environment variable marker set for that test to check, and
// returns how the copy ended (waitpid's status): for a test that needs a process in which no
// thread or timer has started yet.
int RunInFreshProcess(const char* marker, const char* filter);

// Lowers the limit on threads of this process's user to none, after making the process a user
// of its own when it runs as root, whom the limit does not hold; returns the limit it had, for
// setrlimit(RLIMIT_NPROC, ...) to give back. Only in a process of its own (RunInFreshProcess).
rlimit RefuseNewThreads();

}  // namespace brenlow::testsupport
