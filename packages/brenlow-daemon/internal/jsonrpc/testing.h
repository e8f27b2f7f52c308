// Helpers for the tests of the agent clients: real child processes, files they record, and
// checks that a call leaves no descriptor, thread or child process behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace brenlow::jsonrpc::testing {

inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The environment entry that runs the fake agents' "#!/usr/bin/env python3" with the system's
// interpreter, which starts in a fraction of the time of a version manager's shim.
inline std::string fastPath() { return "PATH=/usr/bin:/bin"; }

// Open descriptors and threads of this process.
struct Resources {
  int fds = countEntries("/proc/self/fd");
  int threads = countEntries("/proc/self/task");
};

// The resources before a call, after starting the process-wide timer thread that the first
// deadline starts once for good.
inline Resources baseline() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  cancel();
  return Resources{};
}

// Polls cond every 10 ms until it holds or the bound passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(5));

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

  explicit FdLimit(int free) {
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
  ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

 private:
  rlimit old_{};
};

// True once the process is back to the descriptors and threads it had before a call: every pipe
// closed and every reader, waiter and copier thread ended.
inline bool releasedSince(const Resources& before) {
  return eventually([&] {
    Resources now;
    return now.fds == before.fds && now.threads == before.threads;
  });
}

// Polls cond every 10 ms until it holds or the bound passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True once the process is gone and reaped (no zombie left behind).
inline bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline pid_t readPid(const std::string& path) {
  pid_t pid = 0;
  eventually([&] {
    pid = static_cast<pid_t>(std::atoi(readFile(path).c_str()));
    return pid > 0;
  });
  return pid;
}

// Collects the deltas handed to a callback, from whichever thread delivers them.
struct Deltas {
  std::mutex mu;
  std::vector<std::string> got;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& d) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(d);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
};

// A fresh folder under the test binary's folder, removed with its files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::string(BRENLOW_TEST_BINARY_DIR) + "/tmp-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace brenlow::jsonrpc::testing
