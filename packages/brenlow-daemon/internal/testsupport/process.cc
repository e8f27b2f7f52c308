/*
 * Probes for tests: counts of descriptors and threads under /proc/self, polling with a bound,
 * child process checks, and limits on descriptors and threads.
 */
#include "internal/testsupport/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "internal/base/context.h"
#include "internal/testsupport/files.h"

namespace brenlow::testsupport {

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      // Names starting with '.' are skipped; an unopenable folder counts 0.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

Resources Baseline() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  // Cancelling right away still leaves the timer thread running, so later counts include it.
  cancel();
  return Resources{};
}

bool ReleasedSince(const Resources& before) {
  return Eventually([&] {
    // Each poll builds a fresh Resources, whose initializers recount.
    Resources now;
    return now.fds == before.fds && now.threads == before.threads;
  });
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  // cond is tested before the deadline, so it runs at least once and a last success still counts.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Signal 0 only probes; a zombie still exists, so only a reaped pid gives ESRCH.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  Eventually([&] {
    // atoi of an empty or partly written file gives 0, so polling continues.
    pid = static_cast<pid_t>(std::atoi(ReadFile(path).c_str()));
    return pid > 0;
  });
  return pid;
}

FdLimit::FdLimit(int free) {
  ::getrlimit(RLIMIT_NOFILE, &old_);
  int fd = 0;
  for (int left = free;; ++fd) {
    // An fd is free only when fcntl fails with EBADF. With 0–2 open and free=2, 3 and 4 are
    // counted and the loop stops at 5.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (left-- == 0) break;
  }
  rlimit lowered = old_;
  // The limit is the index past the last counted slot, leaving exactly free openable.
  lowered.rlim_cur = static_cast<rlim_t>(fd);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
}

FdLimit::~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

int RunInFreshProcess(const char* marker, const char* filter) {
  const std::string arg = std::string("--gtest_filter=") + filter;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setenv(marker, "1", 1);
    ::execl("/proc/self/exe", "test", "--gtest_also_run_disabled_tests", arg.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

rlimit RefuseNewThreads() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::abort();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) std::abort();
  // Only the soft limit becomes 0; the hard limit is kept so the returned limit can be restored.
  const rlimit none{0, limit.rlim_max};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::abort();
  return limit;
}

}  // namespace brenlow::testsupport
