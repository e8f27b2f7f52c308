// KillAllChildren: every child still known to this process goes, with what runs in its group.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/sys/fd.h"
#include "internal/sys/process.h"

namespace brenlow::sys {
namespace {

// Waits (bounded) for a process that is not our child to end (exit or be killed, reaped or not).
bool WaitEnded(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // gone already
  pollfd pfd{fd, POLLIN, 0};
  const bool ended = ::poll(&pfd, 1, 30000) == 1;
  ::close(fd);
  return ended;
}

// The scenario runs in a child process of the test (KillAllChildren is final for the process
// that calls it); it exits 0 when every check held, else prints what failed.
int Scenario() {
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      ++failures;
      std::fprintf(stderr, "%s\n", what.c_str());
    }
  };
  std::vector<std::unique_ptr<Process>> procs;
  std::vector<pid_t> children, grandchildren;
  auto start = [&](const std::string& script, Stdio in) -> Process* {
    auto p = Start(
        {.path = "/bin/sh", .args = {"-c", script}, .stdin_mode = in, .stdout_mode = Stdio::Pipe});
    if (p.err) {
      check(false, "start: " + p.err.Message());
      return nullptr;
    }
    procs.push_back(std::move(p.value));
    children.push_back(procs.back()->pid());
    return procs.back().get();
  };
  auto readPid = [&](Process* p) {
    LineReader lines(p->stdout_pipe.get());
    auto l = lines.Next();
    check(l.has_value(), "no pid line");
    if (l) grandchildren.push_back(std::stoi(*l));
  };

  // A leader waiting on a tool in its group.
  if (auto* p = start("sleep 300 & echo $!; wait", Stdio::Null)) readPid(p);
  // A leader that ignores SIGTERM, SIGHUP and the end of its input, with a tool.
  if (auto* p = start("trap '' TERM HUP INT; sleep 300 & echo $!; while :; do read x; sleep 1; "
                      "done",
                      Stdio::Pipe)) {
    readPid(p);
    p->stdin_pipe.Close();
  }
  // A leader that has exited already (kept unreaped for its group), its tool still running.
  if (auto* p = start("sleep 300 & echo $!", Stdio::Null)) {
    readPid(p);
    check(p->WaitFor(std::chrono::seconds(30)).has_value(), "the leader did not exit");
  }

  check(KillAllChildren(), "KillAllChildren timed out");
  for (auto& p : procs) check(p->Exited().IsSet(), "a child is still running");
  for (pid_t g : grandchildren) {
    // Reparented when their leader went; whoever adopted them reaps them.
    const bool ended = WaitEnded(g);
    check(ended, "tool " + std::to_string(g) + " outlived its group");
  }
  // No child of ours is left, not even as a zombie.
  siginfo_t info{};
  check(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD,
        "a child is left unreaped");

  // A child started afterwards is killed at once: nothing outlives the call.
  if (auto* p = start("sleep 300", Stdio::Null)) {
    auto r = p->WaitFor(std::chrono::seconds(30));
    check(r.has_value() && base::As<ExitError>(*r) && base::As<ExitError>(*r)->signal() == SIGKILL,
          "a child started after the call kept running");
  }
  check(KillAllChildren(), "the second call timed out");
  return failures == 0 ? 0 : 1;
}

TEST(KillAllChildrenDeathTest, EndsEveryGroupAndReapsEveryChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(Scenario()), ::testing::ExitedWithCode(0), "");
}

// Children that ended on their own are forgotten when reaped: the call has nothing to wait for.
TEST(KillAllChildrenDeathTest, ReapedChildrenAreForgotten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 20; ++i) {
          auto p = Start({.path = "/bin/true"});
          if (p.err || p.value->Wait()) std::exit(2);
        }
        std::exit(KillAllChildren(std::chrono::milliseconds(1)) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brenlow::sys
