// The helpers stand behind other tests' verdicts: a leak check that counts the wrong thing passes
// every leak, and a folder or variable left behind spoils the tests after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "internal/testsupport/env.h"
#include "internal/testsupport/files.h"
#include "internal/testsupport/process.h"

namespace brenlow::testsupport {
namespace {

namespace fs = std::filesystem;

// Both folders are removed when their scope ends, and the file written three levels deep goes with
// them; once it is gone, ReadFile of its path is expected to give an empty string.
TEST(TempDirTest, FreshFoldersRemovedWithWhatTheyHold) {
  std::string kept, other;
  {
    TempDir dir, second;
    kept = dir.path();
    other = second.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_NE(kept, other);
    EXPECT_TRUE(fs::is_empty(kept));
    WriteFile(dir.Sub("a/b/file"), "data", 0600);
    EXPECT_EQ(ReadFile(dir.Sub("a/b/file")), "data");
    EXPECT_EQ(fs::status(dir.Sub("a/b/file")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(ReadFile(kept + "/a/b/file"), "");
}

TEST(ScopedEnvTest, PutsBackWhatWasThereBeforeTheFirstSet) {
  const char* kSet = "BRENLOW_TESTSUPPORT_SET";
  const char* kUnset = "BRENLOW_TESTSUPPORT_UNSET";
  ::setenv(kSet, "before", 1);
  ::unsetenv(kUnset);
  {
    ScopedEnv env;
    // A nullopt value unsets the variable, while the empty string given to kUnset below sets it to
    // empty and does not unset it.
    env.Set(kSet, std::nullopt);
    EXPECT_EQ(std::getenv(kSet), nullptr);
    env.Set(kSet, "later");  // a second Set keeps the first saved value
    env.Set(kUnset, "");
    EXPECT_STREQ(std::getenv(kSet), "later");
    EXPECT_STREQ(std::getenv(kUnset), "");
  }
  EXPECT_STREQ(std::getenv(kSet), "before");
  EXPECT_EQ(std::getenv(kUnset), nullptr);
  ::unsetenv(kSet);
}

TEST(ResourcesTest, SeesADescriptorAndAThreadUntilTheyAreGone) {
  const Resources before = Baseline();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pipe opens exactly two descriptors, so the count taken now must be the baseline plus two.
  EXPECT_EQ(Resources().fds, before.fds + 2);
  std::thread t([&] {
    char c;
    (void)::read(fds[0], &c, 1);
  });
  // The new thread may not be counted straight away, so the count is polled until it shows one
  // more thread.
  EXPECT_TRUE(Eventually([&] { return Resources().threads == before.threads + 1; }));
  ::close(fds[1]);
  t.join();
  ::close(fds[0]);
  // The thread is joined and both ends are closed first, so everything counted since the baseline
  // should be back.
  EXPECT_TRUE(ReleasedSince(before));
}

TEST(FdLimitTest, LeavesExactlyTheFreeDescriptorsUntilItGoes) {
  if (!FdLimit::kUsable) GTEST_SKIP() << "needs the descriptor limit";
  int first[2], second[2];
  {
    // With three descriptors free, the first pipe takes two and the second pipe fails with EMFILE
    // because it needs two; the last free one goes to a single dup, and a further dup fails.
    FdLimit limit(3);
    ASSERT_EQ(::pipe(first), 0);
    EXPECT_EQ(::pipe(second), -1);
    EXPECT_EQ(errno, EMFILE);
    const int third = ::dup(first[0]);
    EXPECT_GE(third, 0);
    EXPECT_EQ(::dup(first[0]), -1);
    ::close(third);
  }
  // With the limit gone, the same pipe call that failed above now succeeds.
  ASSERT_EQ(::pipe(second), 0);
  for (int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
}

TEST(ProcessGoneTest, OnlyOnceReaped) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_FALSE(ProcessGone(pid));  // running
  ::kill(pid, SIGKILL);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so it stays a zombie for the check
  // below.
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ProcessGone(pid));  // a zombie
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace brenlow::testsupport
