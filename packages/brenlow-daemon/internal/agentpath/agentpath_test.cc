/*
 * Tests the PATH widening piece by piece and then as a whole. The pieces are Missing's search
 * rules, ParseLoginPath's marker handling, MergePath's cleanup, versionGreater's ordering, the
 * folder listing and the well-known folder list. The login-shell probe runs against scripted fake
 * shells, and Augment is tested end to end. Tests change PATH, SHELL and HOME through ScopedEnv
 * and put the working folder back themselves. The probe tests start real child processes and check
 * the returned text, timing, leftover processes, memory use and what reached fd 2.
 */
#include "internal/agentpath/agentpath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/env.h"
#include "internal/testsupport/files.h"

namespace brenlow::agentpath {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folder of the fake shell scripts run by the probe and Augment tests.
const std::string kTestdata = std::string(BRENLOW_TESTDATA) + "/agentpath";

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

void MakeProgram(const std::string& path) {
  // Owner read, write and execute bits, so a PATH search treats the file as a runnable program.
  WriteFile(path, "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
}

// Unset and empty both read as "", which is all the PATH comparisons below need.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(MissingTest, OnlyBareNamesThatThePathSearchDoesNotFind) {
  TempDir dir;
  MakeProgram(dir.Sub("bin/found"));
  ScopedEnv env;
  env.Set("PATH", dir.Sub("bin"));
  // "found" is in the PATH folder and the slashed path is never searched. The empty name is not
  // bare. The unknown name is reported both times, in input order.
  EXPECT_EQ(Missing({"claude", "/opt/x/codex", "", "found", "claude"}),
            (std::vector<std::string>{"claude", "claude"}));
  // A name with a slash is not reported, even when no such file exists.
  EXPECT_TRUE(Missing({"found", "/no/such/program"}).empty());
}

TEST(MissingTest, PathSearchRules) {
  TempDir dir;
  MakeProgram(dir.Sub("abs/tool"));
  MakeProgram(dir.Sub("cwd/tool"));
  WriteFile(dir.Sub("noexec/tool"), "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir.Sub("isdir/tool"));
  MakeProgram(dir.Sub("cwd/rel/tool"));

  // Relative entries are resolved against the working folder, which holds the program too.
  fs::path old_cwd = fs::current_path();
  // The working folder holds tool and rel/tool. A search that resolved ".", an empty entry or
  // "rel" would therefore hit a program there.
  fs::current_path(dir.Sub("cwd"));
  struct Case {
    std::string name, path;
    bool found;
  };
  // A hit through a relative entry (".", an empty entry or "rel") counts as not found, even when a
  // later absolute folder has the program. A relative entry that lacks the program is just passed
  // over. A non-executable file or a folder of the same name is skipped. An empty PATH finds
  // nothing.
  std::vector<Case> cases = {
      {"absolute folder", dir.Sub("abs"), true},
      {"lone dot first", ".:" + dir.Sub("abs"), false},
      {"empty entry first", ":" + dir.Sub("abs"), false},
      {"relative folder first", "rel:" + dir.Sub("abs"), false},
      {"relative folder after the hit", dir.Sub("abs") + ":.", true},
      {"relative folder without the program", "nothere:" + dir.Sub("abs"), true},
      {"not executable is skipped", dir.Sub("noexec") + ":" + dir.Sub("abs"), true},
      {"a folder of that name is skipped", dir.Sub("isdir") + ":" + dir.Sub("abs"), true},
      {"nowhere", dir.Sub("noexec") + ":" + dir.Sub("isdir"), false},
      {"empty PATH", "", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("PATH", c.path);
    EXPECT_EQ(Missing({"tool"}).empty(), c.found) << c.name;
  }
  // Restored by hand. No ASSERT in the loop can end the test early, so this line always runs.
  fs::current_path(old_cwd);
}

// Only the first begin marker counts, and the end is searched for after it. A second begin marker
// before the end stays in the result. Text after the first end is dropped. No end after the begin
// gives "".
TEST(ParseLoginPathTest, Table) {
  const std::string b(kBeginMarker), e(kEndMarker);
  struct Case {
    std::string out, want;
  } cases[] = {
      {"Welcome back!\n" + b + " /a:/b " + e + "\n", "/a:/b"},
      {b + "/a:/b\n", ""},             // no end marker
      {e + "/x" + b + "/a:/b\n", ""},  // end marker only before the begin marker
      {b + "/first" + b + "/second" + e, "/first" + b + "/second"},  // the first begin counts
      {b + "/a" + e + "junk" + e, "/a"},
      {b + e, ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLoginPath(c.out), c.want) << c.out;
}

// Entries are trimmed and then compared exactly, so "/usr/bin" and "/usr/bin/" both stay, as do
// "/B" and "/b". The first occurrence keeps its place. For example, "/a:/b" and " /b : /c " merge
// to "/a:/b:/c".
TEST(MergePathTest, Table) {
  struct Case {
    std::vector<std::string> lists;
    std::string want;
  } cases[] = {
      {{"/a:/b", " /b : /c ", ""}, "/a:/b:/c"},
      {{"/usr/bin::/usr/bin/: /usr/bin "}, "/usr/bin:/usr/bin/"},
      {{"", "", ""}, ""},
      {{"/B:/b", "/b"}, "/B:/b"},
      {{" : ", "/x"}, "/x"},
  };
  // lists[0] labels a failing case. Every case has at least one list.
  for (const auto& c : cases) EXPECT_EQ(MergePath(c.lists, ":"), c.want) << c.lists[0];
  // The separator is a parameter; a semicolon splits and joins the same way.
  EXPECT_EQ(MergePath({"a;b", "b;c"}, ";"), "a;b;c");
}

// Only a lowercase leading v is dropped. The rest splits at dots, and each part reads as a leading
// signed integer: 0 when there is none, clamped at the 64-bit limits. Missing parts count as 0.
// Example: v20.10.0 against v20.9.0 compares 20 = 20, then 10 > 9, so it is greater. "1.2" and
// "1.2.0" are equal, so neither is greater.
TEST(VersionGreaterTest, Table) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"v20.10.0", "v20.9.0", true},
      {"v20.9.0", "v20.10.0", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},
      {"V20", "v3", false},  // a capital V is not dropped: the text reads as 0
      {"v3", "V20", true},
      {"vabc", "v0.1", false},
      {"v1", "vabc", true},
      {"1.0-rc1", "1.0", false},  // a suffix reads as 0
      {"1.+2", "1.1", true},
      {"1.-2", "1.0", false},
      {"99999999999999999999", "9223372036854775806", true},  // reads as the 64-bit limit
      {"99999999999999999999", "9223372036854775807", false},
      {"-99999999999999999999", "-9223372036854775807", false},
      {"", "0", false},
      {"1..2", "1.0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionGreater(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// Returns the same entries and error on every call. It also fails the test if asked for any folder
// other than the version folder under /home/u, which pins where nvmBinDirs looks.
ListDirFunc FakeListing(std::vector<DirEntry> entries, base::Error err = {}) {
  return [entries, err](const std::string& dir) {
    base::Result<std::vector<DirEntry>> res;
    EXPECT_EQ(dir, "/home/u/.nvm/versions/node");
    res.value = entries;
    res.err = err;
    return res;
  };
}

// Only folders whose name starts with v are kept, ordered newest first. "v18" and "v18.0.0"
// compare equal and keep their listing order. "vnext" reads as 0 and goes last. "system", "x1" and
// the non-folder v21.0.0 are dropped.
TEST(NvmBinDirsTest, NewestFirstFoldersOnly) {
  // Listings come sorted by name.
  auto list = FakeListing({{"system", true},
                           {"v18", true},
                           {"v18.0.0", true},
                           {"v18.20.4", true},
                           {"v20.10.0", true},
                           {"v20.9.0", true},
                           {"v21.0.0", false},  // a plain file or a symbolic link
                           {"vnext", true},
                           {"x1", true}});
  const std::string root = "/home/u/.nvm/versions/node/";
  EXPECT_EQ(
      nvmBinDirs("/home/u", list),
      (std::vector<std::string>{root + "v20.10.0/bin", root + "v20.9.0/bin", root + "v18.20.4/bin",
                                root + "v18/bin", root + "v18.0.0/bin", root + "vnext/bin"}));
}

TEST(NvmBinDirsTest, ListingErrorGivesNothing) {
  // The error wins: the entry returned alongside it is ignored.
  auto list = FakeListing({{"v20.0.0", true}}, base::New("readdirent: input/output error"));
  EXPECT_TRUE(nvmBinDirs("/home/u", list).empty());
}

// Byte order puts "v10" before "v2". The symbolic link v1 points at a folder but is reported as
// not a folder. A missing folder is an error.
TEST(ReadDirTest, SortedAndSymlinksAreNotFolders) {
  TempDir dir;
  fs::create_directories(dir.Sub("v2"));
  fs::create_directories(dir.Sub("v10"));
  WriteFile(dir.Sub("v3"), "", fs::perms::owner_read);
  fs::create_directory_symlink(dir.Sub("v2"), dir.Sub("v1"));
  auto res = ReadDir(dir.path());
  ASSERT_TRUE(res.ok()) << res.err.Message();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : res.value) got.emplace_back(e.name, e.is_dir);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"v1", false}, {"v10", true}, {"v2", true}, {"v3", false}}));
  EXPECT_FALSE(ReadDir(dir.Sub("missing")).ok());
}

TEST(WellKnownDirsTest, ByOSAndHome) {
  // The version listing fails here, so no version folders appear and the lists below hold only the
  // fixed folders.
  auto no_nvm = [](const std::string&) {
    base::Result<std::vector<DirEntry>> res;
    res.err = base::New("open: no such file or directory");
    return res;
  };
  const std::vector<std::string> under_home = {
      "/Users/ann/.claude/local", "/Users/ann/.local/bin", "/Users/ann/.npm-global/bin",
      "/Users/ann/.bun/bin",      "/Users/ann/.volta/bin", "/Users/ann/.asdf/shims"};
  auto darwin = under_home;
  darwin.push_back("/usr/local/bin");
  darwin.push_back("/opt/homebrew/bin");
  EXPECT_EQ(WellKnownDirs("darwin", "/Users/ann", no_nvm), darwin);
  // A trailing slash on home gives the same paths.
  EXPECT_EQ(WellKnownDirs("darwin", "/Users/ann/", no_nvm), darwin);

  auto linux = under_home;
  linux.push_back("/usr/local/bin");
  EXPECT_EQ(WellKnownDirs("linux", "/Users/ann", no_nvm), linux);
  // freebsd gets the same list as linux. Only darwin adds a folder after /usr/local/bin.
  EXPECT_EQ(WellKnownDirs("freebsd", "/Users/ann", no_nvm), linux);

  // An empty home or windows gives nothing at all, not even /usr/local/bin.
  EXPECT_TRUE(WellKnownDirs("darwin", "", no_nvm).empty());
  EXPECT_TRUE(WellKnownDirs("windows", "/Users/ann", no_nvm).empty());
}

TEST(WellKnownDirsTest, NvmFoldersBeforeUsrLocal) {
  auto list = FakeListing({{"v18.20.4", true}, {"v20.9.0", true}});
  auto dirs = WellKnownDirs("darwin", "/home/u", list);
  // Six home folders, two version folders newest first, then /usr/local/bin and the darwin-only
  // folder: 6 + 2 + 2 = 10.
  ASSERT_EQ(dirs.size(), 10u);
  EXPECT_EQ(dirs[6], "/home/u/.nvm/versions/node/v20.9.0/bin");
  EXPECT_EQ(dirs[7], "/home/u/.nvm/versions/node/v18.20.4/bin");
  EXPECT_EQ(dirs[8], "/usr/local/bin");
}

// Runs the probe with fd 2 sent to a file, so that a test can see what reached the log.
std::string ProbeCapturingStderr(const ProbeLimits& limits, std::string* stderr_text) {
  TempDir dir;
  std::string file = dir.Sub("stderr");
  // fd 2 is saved so it can be put back right after the probe. The file is read only after that,
  // once the probe's writes are complete.
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  // Anything the probe or its child writes to fd 2 during this call lands in the file.
  std::string got = readLoginShellPath(limits);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(file);
  *stderr_text = std::string(std::istreambuf_iterator<char>(in), {});
  return got;
}

TEST(ReadLoginShellPathTest, PathBetweenTheMarkersAndNothingOnTheLog) {
  ScopedEnv env;
  // The spaces around SHELL show the probe trims the variable before running it. The empty capture
  // shows none of the shell's output was passed to fd 2.
  env.Set("SHELL", "  " + kTestdata + "/greeting_shell  ");
  env.Set("PATH", "/usr/bin:/bin");
  std::string err_text;
  EXPECT_EQ(ProbeCapturingStderr({}, &err_text), "/login/only:/usr/bin:/bin");
  EXPECT_EQ(err_text, "");
}

TEST(ReadLoginShellPathTest, ShellThatCannotRunGivesEmpty) {
  ScopedEnv env;
  // A shell that cannot start gives "", not an error.
  env.Set("SHELL", "/no/such/shell");
  EXPECT_EQ(readLoginShellPath(), "");
  // A shell that answers without a marked path gives "" as well.
  env.Set("SHELL", kTestdata + "/silent_shell");
  EXPECT_EQ(readLoginShellPath(), "");
}

TEST(ReadLoginShellPathTest, BlankShellMeansBinSh) {
  ScopedEnv env;
  // A SHELL of only spaces trims to nothing and falls back to /bin/sh. Only a non-empty answer is
  // checked.
  env.Set("SHELL", " ");
  // Whatever the system's profile makes of PATH, /bin/sh answers with some path.
  EXPECT_NE(readLoginShellPath(), "");
}

TEST(ReadLoginShellPathTest, HangingShellIsKilledAtTheLimit) {
  ScopedEnv env;
  env.Set("SHELL", kTestdata + "/hanging_shell");
  auto start = std::chrono::steady_clock::now();
  // With a 300 ms run limit and a 200 ms drain, the probe gives up and returns "". The 5 s bound
  // still catches waiting for the shell to exit by itself.
  EXPECT_EQ(readLoginShellPath({.run = 300ms, .drain = 200ms}), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ReadLoginShellPathTest, BackgroundJobHoldingTheOutputIsCutOff) {
  ScopedEnv env;
  env.Set("SHELL", kTestdata + "/background_shell");
  env.Set("PATH", "/usr/bin:/bin");
  TempDir tmp;
  env.Set("FAKE_BG_PIDFILE", tmp.Sub("bg"));
  auto start = std::chrono::steady_clock::now();
  // The 20 s limit is far off, so a quick return shows the probe stops after the shell exits and
  // the 300 ms drain passes, even while the job holds the output.
  EXPECT_EQ(readLoginShellPath({.run = 20s, .drain = 300ms}), "/login/bg:/usr/bin:/bin");
  // Well before the background job's 30 s and the 20 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The job stayed in the shell's group, and the probe ends the group when it is done.
  std::ifstream in(tmp.Sub("bg"));
  pid_t job = 0;
  ASSERT_TRUE(in >> job);
  bool gone = false;
  // Polls for up to 500 × 10 ms = 5 s, since the group may be ended just after the probe returns.
  // Signal 0 only checks whether the process still exists.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(job, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the background job outlived the probe";
  // Ends the job on failure, so it does not linger for the rest of the run.
  if (!gone) ::kill(job, SIGKILL);
}

// Peak resident memory of this process, in KiB.
long PeakRssKiB() {
  // The peak only grows over the process's life. A rise under 64 × 1024 KiB therefore means the
  // flood was never held whole.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Start-up files may print without limit; the probe keeps only what can hold the answer.
TEST(ReadLoginShellPathTest, FloodOfOutputIsNotKept) {
  ScopedEnv env;
  env.Set("SHELL", kTestdata + "/flooding_shell");
  env.Set("PATH", "/usr/bin:/bin");
  const long before = PeakRssKiB();
  EXPECT_EQ(readLoginShellPath({.run = 60s, .drain = 1s}), "/login/flood:/usr/bin:/bin");
  EXPECT_LT(PeakRssKiB() - before, 64 * 1024) << "the probe kept the flood in memory";
}

class AugmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ShellRan looks for this file, so a test can tell whether Augment started the shell.
    env_.Set("FAKE_SHELL_RAN", ran_file_);
    env_.Set("SHELL", kTestdata + "/greeting_shell");
    env_.Set("HOME", home_.path());
  }
  bool ShellRan() const { return fs::exists(ran_file_); }

  TempDir home_, scratch_;
  // Declared after scratch_, because members are built in declaration order and this initializer
  // reads scratch_'s path.
  std::string ran_file_ = scratch_.Sub("shell-ran");
  // Declared last, so it is destroyed before the temporary folders.
  ScopedEnv env_;
};

TEST_F(AugmentTest, NothingMissingStartsNoShellAndKeepsPath) {
  const std::string path = "/usr/bin: /bin ::/usr/bin";
  env_.Set("PATH", path);
  // "sh" is found, and the other two names are not bare. No probe runs, and even the messy PATH
  // stays as written.
  EXPECT_FALSE(Augment({"sh", "/opt/x/codex", ""}));
  EXPECT_FALSE(ShellRan());
  EXPECT_EQ(Env("PATH"), path);
}

TEST_F(AugmentTest, MergesCurrentLoginShellAndWellKnownFolders) {
  // Two version folders, so the expected order also shows the newer one placed first.
  fs::create_directories(home_.Sub(".nvm/versions/node/v20.1.0"));
  fs::create_directories(home_.Sub(".nvm/versions/node/v22.0.0"));
  env_.Set("PATH", "/usr/bin: /bin ::/usr/bin");
  EXPECT_TRUE(Augment({"no-such-agent-program", "sh"}));
  EXPECT_TRUE(ShellRan());
  const std::string h = fs::path(home_.path()).lexically_normal().string();
  // The order is: the current PATH cleaned, then the login shell's addition (its copies of
  // /usr/bin and /bin drop out as repeats), then the well-known folders.
  std::string want = "/usr/bin:/bin:/login/only:" + h + "/.claude/local:" + h + "/.local/bin:" + h +
                     "/.npm-global/bin:" + h + "/.bun/bin:" + h + "/.volta/bin:" + h +
                     "/.asdf/shims:" + h + "/.nvm/versions/node/v22.0.0/bin:" + h +
                     "/.nvm/versions/node/v20.1.0/bin:/usr/local/bin";
#ifdef __APPLE__
  want += ":/opt/homebrew/bin";
#endif
  EXPECT_EQ(Env("PATH"), want);
}

TEST_F(AugmentTest, CleansAMessyPathEvenWhenNothingIsAdded) {
  env_.Set("SHELL", kTestdata + "/silent_shell");
  env_.Set("HOME", std::nullopt);  // no well-known folders either
  env_.Set("PATH", "/usr/bin::/usr/bin: /bin");
  // True because the cleaned text differs from PATH, even though no folder was added. With HOME
  // unset, the well-known list is empty.
  EXPECT_TRUE(Augment({"no-such-agent-program"}));
  EXPECT_EQ(Env("PATH"), "/usr/bin:/bin");

  // Already clean: nothing to write.
  EXPECT_FALSE(Augment({"no-such-agent-program"}));
  EXPECT_EQ(Env("PATH"), "/usr/bin:/bin");
}

TEST_F(AugmentTest, HangingShellStillGetsTheWellKnownFolders) {
  env_.Set("SHELL", kTestdata + "/hanging_shell");
  env_.Set("PATH", "/usr/bin:/bin");
  // The probe is cut off at 200 ms, yet the well-known folders are still merged right after the
  // current PATH.
  EXPECT_TRUE(Augment({"no-such-agent-program"}, {.run = 200ms, .drain = 100ms}));
  const std::string h = fs::path(home_.path()).lexically_normal().string();
  EXPECT_TRUE(Env("PATH").starts_with("/usr/bin:/bin:" + h + "/.claude/local:")) << Env("PATH");
}

}  // namespace
}  // namespace brenlow::agentpath
