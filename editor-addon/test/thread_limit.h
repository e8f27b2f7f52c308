// Running a piece of a test where the system refuses every new thread: in a child process whose
// user is at its limit on processes (a user of its own first when the test runs as root, whom the
// limit does not hold).
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace addon::testing {

// What became of the piece.
struct WithoutThreads {
  bool ran = false;    // false: no limit could be set here, or one processor only
  int status = -1;     // the piece's value, when it ran and returned
  std::string failed;  // how the child ended otherwise (a signal, an exception)
};

// Runs `piece` in such a child and reports its value (0 to 99). The child ends with _exit: it
// must not run the parent's exit handlers, nor a leak check, which needs a thread of its own.
inline WithoutThreads RunWithoutThreads(const std::function<int()>& piece) {
  constexpr int kNoLimit = 100, kThrew = 101;
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) < 2) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return {true, -1, "fork failed"};
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(kNoLimit);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(kNoLimit);
    pthread_t probe;
    if (pthread_create(
            &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      pthread_join(probe, nullptr);
      _exit(kNoLimit);
    }
    try {
      _exit(piece());
    } catch (...) {
      _exit(kThrew);
    }
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {true, -1, "waitpid failed"};
  if (WIFSIGNALED(status)) return {true, -1, "died of signal " + std::to_string(WTERMSIG(status))};
  if (!WIFEXITED(status)) return {true, -1, "ended otherwise"};
  if (WEXITSTATUS(status) == kNoLimit) return {};
  if (WEXITSTATUS(status) == kThrew) return {true, -1, "threw"};
  return {true, WEXITSTATUS(status), ""};
}

}  // namespace addon::testing
