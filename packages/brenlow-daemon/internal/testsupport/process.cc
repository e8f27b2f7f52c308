#include "internal/testsupport/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

Resources Baseline() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  cancel();
  return Resources{};
}

bool ReleasedSince(const Resources& before) {
  return Eventually([&] {
    Resources now;
    return now.fds == before.fds && now.threads == before.threads;
  });
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

pid_t ReadPid(const std::string& path) {
  pid_t pid = 0;
  Eventually([&] {
    pid = static_cast<pid_t>(std::atoi(ReadFile(path).c_str()));
    return pid > 0;
  });
  return pid;
}

FdLimit::FdLimit(int free) {
  ::getrlimit(RLIMIT_NOFILE, &old_);
  int fd = 0;
  for (int left = free;; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (left-- == 0) break;
  }
  rlimit lowered = old_;
  lowered.rlim_cur = static_cast<rlim_t>(fd);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
}

FdLimit::~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

}  // namespace brenlow::testsupport
