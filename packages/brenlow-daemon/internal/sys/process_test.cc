/*
 * Tests the daemon's child-process layer by running real programs (sh, cat, env, printf and
 * scripts in the test data folder) and checking what each child receives and how it ends. A
 * fixture parameterized by Spawn runs the tests of what a child gets twice: once with the
 * open-files limit left alone and once after RaiseOpenFilesLimit, so both ways of starting a child
 * are covered. The fixture records the limit in SetUp and restores it in TearDown. The helpers
 * Output, ReadAll and StartGroup start a child, drain its pipes until every writer has closed
 * them, and return Wait's error or a grandchild pid that a script prints. Tests that change the
 * environment, the working folder or the signal mask put them back, because every test in the
 * binary shares that state.
 */
#include "internal/sys/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/files.h"
#include "internal/testsupport/process.h"

namespace brenlow::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// BRENLOW_TESTDATA is a string-literal macro, so "/sys" is joined to it by literal concatenation;
// the folder holds the helper programs die.py, fds.py, group.sh and noshebang.
const std::string kTestdata = BRENLOW_TESTDATA "/sys";

// Reads until end of file, which comes only when every holder of the write end has closed it, so
// the call blocks while the child or anything that inherited the descriptor still runs. A read
// interrupted by a signal (EINTR) is retried; any other error ends the loop and returns what was
// read so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, n);
  }
  return out;
}

// Waits, bounded, for a process that is not our child to end (zombie or gone).
bool WaitProcessEnd(pid_t pid, int timeout_ms) {
  // pidfd_open is called through syscall. Its descriptor polls readable once the process has
  // terminated, and that includes a zombie nobody reaps. ESRCH means the pid no longer exists at
  // all, which counts as ended; any other failure counts as not ended.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return errno == ESRCH;
  pollfd p{pfd, POLLIN, 0};
  // poll gives 1 when the process ended within timeout_ms, 0 on timeout and -1 on error, and only
  // 1 counts as ended.
  int rc = poll(&p, 1, timeout_ms);
  close(pfd);
  return rc == 1;
}

// Runs the command with standard output piped and returns its output and Wait's error.
std::pair<std::string, base::Error> Output(Command cmd) {
  // The command is taken by value, so forcing a stdout pipe here does not change the caller's
  // copy.
  cmd.stdout_mode = Stdio::Pipe;
  auto r = Start(cmd);
  if (!r.ok()) return {"", r.err};
  // Stdout is drained before Wait: a child that fills the pipe would block on its write while Wait
  // waited for its exit.
  std::string out = ReadAll(r.value->stdout_pipe.get());
  return {out, r.value->Wait()};
}

using testsupport::ProcessGone;
using testsupport::TempDir;

// A shell script with nothing in it, at name inside dir; its path.
std::string Script(const TempDir& dir, const std::string& name, fs::perms perms) {
  // The script holds only a shebang line, so running it does nothing; its permissions alone decide
  // how LookPath and Start treat it.
  const std::string p = dir.Sub(name);
  testsupport::WriteFile(p, "#!/bin/sh\n", perms);
  return p;
}

// Children start by one of two ways: posix_spawn, or, once the daemon has raised its limit of
// open files, a fork that sets the limit the daemon was started with back before the exec. The
// tests of what a child gets run both ways.
enum class Spawn { kPosix, kForkWithLimit };

// The limit of open files that children are to get back: a low soft limit (the target's default
// of 256) raised to the hard one, as the daemon does at start.
constexpr rlim_t kStartLimit = 256;

// For kForkWithLimit the soft limit is lowered to kStartLimit and then raised with
// RaiseOpenFilesLimit, so every child must get 256 back. kPosix leaves the limit untouched. saved_
// holds the limit from before any change, for TearDown.
class StartEitherWay : public ::testing::TestWithParam<Spawn> {
 protected:
  void SetUp() override {
    // Recorded for both parameters, so that TearDown can restore the limit either way.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    if (GetParam() != Spawn::kForkWithLimit) return;
    // When the hard limit is 256 or less, raising changes nothing and the fork-with-limit path
    // would never run.
    if (saved_.rlim_max <= kStartLimit) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit low = saved_;
    low.rlim_cur = kStartLimit;
    // Lowering first makes the recorded start limit a known 256 instead of whatever the test
    // runner had.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_FALSE(RaiseOpenFilesLimit());
  }
  void TearDown() override {
    // RestoreOpenFilesLimit runs first so children stop resetting their limit; setrlimit then
    // returns to the exact pair the test process had before SetUp.
    RestoreOpenFilesLimit();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  rlimit saved_{};
};

// The name generator makes the instantiations end in /PosixSpawn or /ForkWithLimit.
INSTANTIATE_TEST_SUITE_P(Spawn, StartEitherWay,
                         ::testing::Values(Spawn::kPosix, Spawn::kForkWithLimit),
                         [](const auto& info) {
                           return info.param == Spawn::kPosix ? "PosixSpawn" : "ForkWithLimit";
                         });

TEST_P(StartEitherWay, ChildGetsTheLimitOfOpenFilesTheDaemonWasStartedWith) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // The shell child prints its soft and then its hard limit of open files, one per line.
  auto [out, err] = Output({.path = "/bin/sh", .args = {"-c", "ulimit -Sn; ulimit -Hn"}});
  ASSERT_FALSE(err) << err.Message();
  // Example: with a hard limit of 1048576, the daemon holds 1048576/1048576 after the raise, and
  // the child must print 256 and 1048576. On the posix path the child simply prints the daemon's
  // own pair.
  if (GetParam() == Spawn::kForkWithLimit) {
    EXPECT_EQ(own.rlim_cur, own.rlim_max) << "the daemon's own limit was raised to the hard one";
    EXPECT_EQ(out, fmt::format("{}\n{}\n", kStartLimit, own.rlim_max));
  } else {
    EXPECT_EQ(out, fmt::format("{}\n{}\n", own.rlim_cur, own.rlim_max));
  }
}

// ---- Exit statuses ----

TEST(Process, ExitStatusAndSignalTexts) {
  // how and n go to die.py. The cases show that it either exits with status n or dies of signal n.
  // want is Wait's message, empty when there is no error; code and sig are what ExitError reports,
  // -1 and the signal number for a death by signal.
  struct Case {
    std::string how;
    int n;
    std::string want;
    int code, sig;
  } cases[] = {
      {"exit", 0, "", 0, 0},
      {"exit", 1, "exit status 1", 1, 0},
      {"exit", 3, "exit status 3", 3, 0},
      {"exit", 255, "exit status 255", 255, 0},
      {"signal", SIGKILL, "signal: killed", -1, SIGKILL},
      {"signal", SIGTERM, "signal: terminated", -1, SIGTERM},
      {"signal", SIGINT, "signal: interrupt", -1, SIGINT},
      {"signal", SIGHUP, "signal: hangup", -1, SIGHUP},
      {"signal", SIGPIPE, "signal: broken pipe", -1, SIGPIPE},
      {"signal", SIGUSR1, "signal: user defined signal 1", -1, SIGUSR1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = Start({.path = kTestdata + "/die.py", .args = {c.how, std::to_string(c.n)}});
    ASSERT_TRUE(r.ok()) << r.err.Message();
    base::Error err = r.value->Wait();
    EXPECT_EQ(err.Message(), c.want);
    // Exited must be set as soon as Wait has returned, in every case.
    EXPECT_TRUE(r.value->Exited().IsSet());
    // Status 0 gives no error, so there is no ExitError to inspect.
    if (c.want.empty()) continue;
    auto* ee = base::As<ExitError>(err);
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->exit_code(), c.code);
    EXPECT_EQ(ee->signal(), c.sig);
  }
}

TEST(Process, SignalNamesOutsideTheTable) {
  // SIGSEGV has a name even though the table never raises it; a real-time signal has none, so its
  // number is printed. The core-dumped flag adds only a suffix to the signal text.
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalName(SIGRTMIN + 2), "signal " + std::to_string(SIGRTMIN + 2));
  EXPECT_EQ(ExitError(-1, SIGSEGV, true).message(), "signal: segmentation fault (core dumped)");
}

// ---- Start errors ----

TEST_P(StartEitherWay, ErrorsReadAsGoPrintsThem) {
  TempDir tmp;
  // Read and write permission but no execute bit, so it can be neither executed nor used as a
  // working folder.
  std::string noexec = Script(tmp, "noexec", fs::perms::owner_read | fs::perms::owner_write);
  std::string noshebang = kTestdata + "/noshebang";
  // A missing dir gets the "chdir" prefix. A dir that exists but is a regular file is reported
  // under "fork/exec" with "not a directory". An argument holding a NUL byte cannot pass through
  // exec's C strings and gives "invalid argument".
  struct Case {
    Command cmd;
    std::string want;
  } cases[] = {
      {{.path = "/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{.path = noexec}, "fork/exec " + noexec + ": permission denied"},
      {{.path = tmp.path()}, "fork/exec " + tmp.path() + ": permission denied"},
      {{.path = noshebang}, "fork/exec " + noshebang + ": exec format error"},
      {{.path = "brenlow-no-such-program"},
       "exec: \"brenlow-no-such-program\": executable file not found in $PATH"},
      {{.path = "/bin/true", .dir = "/nonexistent/dir"},
       "chdir /nonexistent/dir: no such file or directory"},
      {{.path = "/bin/true", .dir = noexec}, "fork/exec /bin/true: not a directory"},
      {{.path = "/bin/true", .args = {std::string("a\0b", 3)}},
       "fork/exec /bin/true: invalid argument"},
  };
  // The descriptor count is taken before the loop and compared after it, so a start that fails
  // after making some of its pipes must have closed them.
  const int fds_before = testsupport::FdCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Command cmd = c.cmd;
    // All three streams are piped so that every failure path has pipes to clean up.
    cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = Stdio::Pipe;
    auto r = Start(cmd);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(r.value, nullptr);
  }
  EXPECT_EQ(testsupport::FdCount(), fds_before) << "a failed start left descriptors open";
}

// ---- PATH search ----

class LookPathTest : public ::testing::Test {
 protected:
  // Creates bin/ holding an executable, a non-executable and a folder named like a program, other/
  // holding a second prog, and prog at the top. It then moves into the temp folder, so a relative
  // PATH entry would find files if it were searched.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    Script(tmp_, "bin/prog", fs::perms::owner_all);
    Script(tmp_, "bin/noexec", fs::perms::owner_read);
    fs::create_directories(tmp_.path() + "/bin/dirname");
    Script(tmp_, "other/prog", fs::perms::owner_all);
    Script(tmp_, "prog", fs::perms::owner_all);  // in the working folder, for "" and "."
    // The working folder belongs to the whole test process, so TearDown must restore it before
    // other tests run.
    fs::current_path(tmp_.path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }
  TempDir tmp_;
  fs::path old_cwd_;
};

TEST_F(LookPathTest, Table) {
  const std::string d = tmp_.path();
  const std::string notfound = "executable file not found in $PATH";
  // An empty want_err means no error. d + "//bin/" and d + "/bin/../other" resolve to clean paths
  // in the result, so folders are cleaned lexically before the name is joined to them.
  struct Case {
    std::string name, path_value, want, want_err;
  } cases[] = {
      {"prog", d + "/bin", d + "/bin/prog", ""},
      {"prog", "/nonexistent:" + d + "/other:" + d + "/bin", d + "/other/prog", ""},
      {"prog", d + "//bin/", d + "/bin/prog", ""},
      {"prog", d + "/bin/../other", d + "/other/prog", ""},
      // Relative folders never count, though ./prog, ./bin/prog and ./other/prog exist.
      {"prog", "", "", "exec: \"prog\": " + notfound},
      {"prog", ".", "", "exec: \"prog\": " + notfound},
      {"prog", ":bin:other", "", "exec: \"prog\": " + notfound},
      // The first folder that holds the program decides: a relative one means not found, even
      // when a later absolute folder holds it too.
      {"prog", "bin:" + d + "/other", "", "exec: \"prog\": " + notfound},
      {"noexec", d + "/bin", "", "exec: \"noexec\": " + notfound},
      {"dirname", d + "/bin", "", "exec: \"dirname\": " + notfound},
      {"", d + "/bin", "", "exec: \"\": " + notfound},
      // With a slash the name is checked as given, relative or not.
      {"./prog", "", "./prog", ""},
      {"bin/prog", "", "bin/prog", ""},
      {d + "/bin/noexec", "", "", "exec: \"" + d + "/bin/noexec\": permission denied"},
      {d + "/bin/dirname", "", "", "exec: \"" + d + "/bin/dirname\": is a directory"},
      {"./missing", "", "", "exec: \"./missing\": stat ./missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in PATH=" + c.path_value);
    // LookPathIn keeps the table independent of the test process's own PATH.
    auto r = LookPathIn(c.name, c.path_value);
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(r.err.Message(), c.want_err);
  }
}

TEST_F(LookPathTest, UsesTheEnvironmentsPath) {
  std::string old = Getenv("PATH").value_or("");
  Setenv("PATH", "/nonexistent:" + tmp_.path() + "/other");
  auto r = LookPath("prog");
  // PATH is restored before the checks, so the environment is back to normal whatever they find.
  Setenv("PATH", old);
  EXPECT_EQ(r.value, tmp_.path() + "/other/prog");
  EXPECT_FALSE(r.err);
}

// ---- Environment and working folder ----

TEST(MergeEnv, LaterWinsAtItsLastPosition) {
  // Example: base {A=1, B=2, C=3} with extra {A=9} gives B=2, C=3, A=9. The earlier A is dropped
  // and the kept A stands where its last occurrence was. Names compare up to the separating "=",
  // so AB and A differ; in "=C:=x" the leading "=" belongs to the name. NOEQ has no "=" and is
  // kept every time. The empty entry and the entry holding a NUL byte are dropped.
  struct Case {
    std::vector<std::string> base, extra, want;
  } cases[] = {
      {{"A=1", "B=2"}, {"C=3"}, {"A=1", "B=2", "C=3"}},
      {{"A=1", "B=2", "C=3"}, {"A=9"}, {"B=2", "C=3", "A=9"}},
      {{"A=1", "B=2", "A=3"}, {}, {"B=2", "A=3"}},
      {{"A=1"}, {"B=2", "A=", "B=4"}, {"A=", "B=4"}},
      {{"AB=1", "A=2"}, {"A=3"}, {"AB=1", "A=3"}},
      {{"NOEQ", "", "X=1"}, {"NOEQ"}, {"NOEQ", "X=1", "NOEQ"}},
      {{"=C:=x", "=C:=y"}, {}, {"=C:=y"}},
      {{"A=1"}, {std::string("A=2\0x", 5)}, {"A=1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeEnv(c.base, c.extra), c.want);
  }
}

TEST(Environ, GetenvTellsUnsetFromEmpty) {
  // Set to an empty value, which Getenv must report as present, unlike a name that was never set.
  Setenv("BRENLOW_SYS_TEST_EMPTY", "");
  EXPECT_EQ(Getenv("BRENLOW_SYS_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(Getenv("BRENLOW_SYS_TEST_UNSET_XYZ"), std::nullopt);
  auto env = Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "BRENLOW_SYS_TEST_EMPTY="), env.end());
  unsetenv("BRENLOW_SYS_TEST_EMPTY");
}

TEST(Start, ChildEnvironmentIsMergedWithPwdRule) {
  TempDir tmp;
  fs::create_directories(tmp.path() + "/sub");
  // rel is the sub folder relative to the current one, used to check that a relative dir still
  // yields an absolute PWD.
  std::string rel = fs::relative(tmp.path() + "/sub", fs::current_path()).string();
  // PWD is set to the real working folder, so the inherited value is known and the dir cases can
  // be seen replacing it.
  Setenv("PWD", fs::current_path().string());
  Setenv("BRENLOW_SYS_TEST_A", "daemon");
  // The API key is the daemon's alone: no child inherits it.
  const std::optional<std::string> key = Getenv("VELMORA_API_KEY");
  // The withheld API key variable is set so that the inherited environment would hold it. The
  // expected list removes it by value, because no child may see it.
  Setenv("VELMORA_API_KEY", "secret");
  auto daemon = Environ();
  std::erase(daemon, "VELMORA_API_KEY=secret");
  // The "/./sub/" case shows that PWD is the cleaned absolute folder, with "." and the trailing
  // "/" gone. When env is given, no PWD is added and the inherited PWD stays. A key given in env
  // reaches the child.
  struct Case {
    const char* name;
    std::string dir;
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"inherited", "", {}, daemon},
      {"extra entries win",
       "",
       {"BRENLOW_SYS_TEST_A=job", "B=2"},
       MergeEnv(daemon, {"BRENLOW_SYS_TEST_A=job", "B=2"})},
      {"pwd added with dir",
       tmp.path() + "/./sub/",
       {},
       MergeEnv(daemon, {"PWD=" + tmp.path() + "/sub"})},
      {"relative dir made absolute", rel, {}, MergeEnv(daemon, {"PWD=" + tmp.path() + "/sub"})},
      {"no pwd when env given", tmp.path(), {"B=2"}, MergeEnv(daemon, {"B=2"})},
      {"a key given for the child passes",
       "",
       {"VELMORA_API_KEY=given"},
       MergeEnv(daemon, {"VELMORA_API_KEY=given"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // env -0 prints the child's environment as NUL-terminated entries, in order, and the
    // comparison keeps that order.
    auto [out, err] = Output({.path = "/usr/bin/env", .args = {"-0"}, .dir = c.dir, .env = c.env});
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> got;
    // Splits at each NUL. j is npos only for a last entry without its NUL, and then the rest of
    // the output is taken; empty output gives an empty list.
    for (size_t i = 0, j; i < out.size(); i = j + 1) {
      j = out.find('\0', i);
      if (j == std::string::npos) j = out.size();
      got.push_back(out.substr(i, j - i));
    }
    EXPECT_EQ(got, c.want);
  }
  unsetenv("BRENLOW_SYS_TEST_A");
  // Puts the key back as it was before the test, or removes it when it had been unset.
  if (key) {
    Setenv("VELMORA_API_KEY", *key);
  } else {
    unsetenv("VELMORA_API_KEY");
  }
}

TEST_P(StartEitherWay, RunsInTheWorkingFolderWithArgumentsVerbatim) {
  TempDir tmp;
  // pwd -P resolves symbolic links, so the expectation uses fs::canonical; the temp folder's path
  // may run through a link.
  auto [cwd, err] = Output({.path = "/bin/sh", .args = {"-c", "pwd -P"}, .dir = tmp.path()});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(cwd, fs::canonical(tmp.path()).string() + "\n");

  // No shell between us and the program: quotes, $ and spaces arrive as they are.
  auto [args, err2] =
      Output({.path = "printf", .args = {"[%s]\\n", "a b", "", "$HOME", "'q'", "*", "x;y"}});
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_EQ(args, "[a b]\n[]\n[$HOME]\n['q']\n[*]\n[x;y]\n");
}

// ---- Standard streams and descriptors ----

TEST_P(StartEitherWay, PipesRoundTrip) {
  // The data is 1,088,890 bytes (six bytes of "line " and newline per line plus 488,890 digits),
  // more than a pipe holds. So the writer thread feeds stdin while this thread drains stdout; done
  // in sequence, both sides would block.
  auto r = Start({.path = "/bin/cat", .stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  Process& p = *r.value;
  std::string data;
  for (int i = 0; i < 100000; ++i) data += "line " + std::to_string(i) + "\n";
  std::thread writer([&] {
    EXPECT_FALSE(WriteAll(p.stdin_pipe.get(), data));
    p.stdin_pipe.Close();  // end of input lets cat exit
  });
  std::string out = ReadAll(p.stdout_pipe.get());
  writer.join();
  EXPECT_FALSE(p.Wait());
  EXPECT_EQ(out.size(), data.size());
  // Unlike EXPECT_EQ, a failure here does not print both megabyte strings.
  EXPECT_TRUE(out == data);

  auto e = Start({.path = "/bin/sh",
                  .args = {"-c", "echo out; echo err >&2; exit 2"},
                  .stdout_mode = Stdio::Pipe,
                  .stderr_mode = Stdio::Pipe});
  ASSERT_TRUE(e.ok()) << e.err.Message();
  // Stdout is read to its end first; the few bytes on stderr wait in their pipe meanwhile.
  EXPECT_EQ(ReadAll(e.value->stdout_pipe.get()), "out\n");
  EXPECT_EQ(ReadAll(e.value->stderr_pipe.get()), "err\n");
  EXPECT_EQ(e.value->Wait().Message(), "exit status 2");
}

// Target of a symbolic link such as /proc/self/fd/N, or empty when it cannot be read.
std::string LinkOf(const std::string& path) {
  std::error_code ec;
  auto t = fs::read_symlink(path, ec);
  return ec ? "" : t.string();
}

TEST_P(StartEitherWay, ChildGetsExactlyItsThreeStreams) {
  // A child started while another child's pipes and other descriptors are open in the daemon
  // must still hold only 0, 1 and 2, each connected as asked.
  auto other = Start({.path = "/bin/cat",
                      .stdin_mode = Stdio::Pipe,
                      .stdout_mode = Stdio::Pipe,
                      .stderr_mode = Stdio::Pipe});
  ASSERT_TRUE(other.ok()) << other.err.Message();
  for (const Fd* end :
       {&other.value->stdin_pipe, &other.value->stdout_pipe, &other.value->stderr_pipe}) {
    // The daemon's ends of the other child's pipes carry FD_CLOEXEC, so exec drops them from any
    // later child.
    EXPECT_TRUE(fcntl(end->get(), F_GETFD) & FD_CLOEXEC) << end->get();
  }
  // And one the daemon holds without the flag, as a library or our own parent may leave one.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  TempDir tmp;
  const std::string report = tmp.path() + "/fds";

  struct Case {
    Stdio in, out, err;
  } cases[] = {
      {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe},
      {Stdio::Null, Stdio::Null, Stdio::Inherit},
      {Stdio::Inherit, Stdio::Null, Stdio::Null},
      {Stdio::Null, Stdio::Pipe, Stdio::Stdout},
  };
  for (const auto& c : cases) {
    // fds.py gets the report path and, as the reading loop below shows, writes one "descriptor
    // target" pair for each of its open descriptors.
    auto r = Start({.path = kTestdata + "/fds.py",
                    .args = {report},
                    .stdin_mode = c.in,
                    .stdout_mode = c.out,
                    .stderr_mode = c.err});
    ASSERT_TRUE(r.ok()) << r.err.Message();
    ASSERT_FALSE(r.value->Wait());
    std::ifstream in(report);
    std::vector<int> fds;
    int fd;
    std::string target;
    // targets is filled as lines are read, so the Stdout case relies on descriptor 1 being
    // reported before 2.
    const Stdio modes[3] = {c.in, c.out, c.err};
    std::string targets[3];
    while (in >> fd >> target) {
      fds.push_back(fd);
      if (fd > 2) continue;
      targets[fd] = target;
      switch (modes[fd]) {
        case Stdio::Pipe:
          // rfind with position 0 tests for the "pipe:" prefix.
          EXPECT_EQ(target.rfind("pipe:", 0), 0u) << fd << " " << target;
          break;
        case Stdio::Null:
          EXPECT_EQ(target, "/dev/null") << fd;
          break;
        case Stdio::Inherit:
          // For Inherit, the child's descriptor must point where the test process's own descriptor
          // of the same number points.
          EXPECT_EQ(target, LinkOf("/proc/self/fd/" + std::to_string(fd))) << fd;
          break;
        case Stdio::Stdout:  // the pipe of standard output, reported before it
          EXPECT_EQ(target, targets[1]) << fd;
          break;
      }
    }
    // Exactly 0, 1 and 2, in that order: neither stray nor the other child's pipes may appear.
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  }
  close(stray);
  // Closing the other cat's input lets it exit with status 0.
  other.value->stdin_pipe.Close();
  EXPECT_FALSE(other.value->Wait());
}

TEST_P(StartEitherWay, ChildGetsDefaultSignalStateAndPipeSignal) {
  // The daemon ignores SIGPIPE and may block signals in its threads; a child sees neither.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // SIGTERM is blocked only around Start. A child that copied this thread's mask would show
  // SIGTERM as blocked.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto r = Start({.path = "/bin/cat", .stdin_mode = Stdio::Pipe});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // cat still waits on its open stdin, so it is alive while its status is read. SigBlk and SigIgn
  // are hexadecimal masks in which bit n-1 stands for signal n.
  std::ifstream status("/proc/" + std::to_string(r.value->pid()) + "/status");
  std::string line, blk, ign;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) blk = line.substr(7);
    if (line.rfind("SigIgn:", 0) == 0) ign = line.substr(7);
  }
  EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  r.value->stdin_pipe.Close();
  EXPECT_FALSE(r.value->Wait());

  // A writer to a closed pipe dies of SIGPIPE, as from a shell.
  auto y = Start({.path = "yes", .stdout_mode = Stdio::Pipe});
  ASSERT_TRUE(y.ok()) << y.err.Message();
  y.value->stdout_pipe.Close();
  EXPECT_EQ(y.value->Wait().Message(), "signal: broken pipe");
}

TEST_P(StartEitherWay, NoDescriptorLeaksAcrossManyRuns) {
  // Warm up whatever the first start allocates once (the timer thread, SIGPIPE setup).
  ASSERT_FALSE(Output({.path = "/bin/true"}).second);
  const int before = testsupport::FdCount();
  for (int i = 0; i < 100; ++i) {
    auto r = Start({.path = "/bin/sh",
                    .args = {"-c", "read x; echo $x; exit $x"},
                    .stdin_mode = Stdio::Pipe,
                    .stdout_mode = Stdio::Pipe,
                    .stderr_mode = Stdio::Pipe});
    ASSERT_TRUE(r.ok()) << r.err.Message();
    // i % 3 cycles through 0, 1 and 2. The shell echoes the number and exits with it, so 0 gives
    // no error and 2 gives "exit status 2".
    ASSERT_FALSE(WriteAll(r.value->stdin_pipe.get(), std::to_string(i % 3) + "\n"));
    EXPECT_EQ(ReadAll(r.value->stdout_pipe.get()), std::to_string(i % 3) + "\n");
    base::Error err = r.value->Wait();
    EXPECT_EQ(err.Message(), i % 3 == 0 ? "" : "exit status " + std::to_string(i % 3));
  }
  // After 100 runs with three pipes each, the count must be back where it started.
  EXPECT_EQ(testsupport::FdCount(), before);
}

// ---- Process groups, kill and contexts ----

TEST_P(StartEitherWay, OwnGroupOrTheDaemons) {
  for (bool group : {true, false}) {
    auto r = Start({.path = "/bin/cat", .stdin_mode = Stdio::Pipe, .new_process_group = group});
    ASSERT_TRUE(r.ok()) << r.err.Message();
    pid_t pid = r.value->pid();
    // With a group of its own, the child's group id is its own pid; without one, the child stays
    // in the test process's group.
    EXPECT_EQ(getpgid(pid), group ? pid : getpgrp()) << "group " << group;
    r.value->Kill();
    EXPECT_EQ(r.value->Wait().Message(), "signal: killed");
    r.value->Kill();  // after the reap: nothing happens
    // A second Wait returns the recorded result again.
    EXPECT_EQ(r.value->Wait().Message(), "signal: killed");
  }
}

// Starts group.sh bound to ctx and returns it with the grandchild's pid.
std::pair<std::unique_ptr<Process>, pid_t> StartGroup(const base::Context* ctx, bool group = true) {
  // group.sh writes the pid of a process it started as the first line of its stdout, and
  // LineReader reads just that line. On failure the pair is (nullptr, -1), which the callers'
  // ASSERTs catch.
  auto r = Start(
      {.path = kTestdata + "/group.sh", .stdout_mode = Stdio::Pipe, .new_process_group = group},
      ctx);
  EXPECT_TRUE(r.ok()) << r.err.Message();
  if (!r.ok()) return {nullptr, -1};
  LineReader lines(r.value->stdout_pipe.get());
  auto pid = lines.Next();
  EXPECT_TRUE(pid.has_value());
  return {std::move(r.value), pid ? std::stoi(*pid) : -1};
}

// True when every holder of the pipe's write end, grandchildren included, has gone.
bool PipeClosedWithin(const Fd& fd, int timeout_ms) {
  // Each readable event is drained. The result is true only on a read of 0 bytes (end of file),
  // and false when nothing arrives within timeout_ms or poll fails.
  pollfd p{fd.get(), POLLIN, 0};
  for (;;) {
    int rc = poll(&p, 1, timeout_ms);
    if (rc <= 0) return false;
    char buf[256];
    if (read(fd.get(), buf, sizeof buf) == 0) return true;
  }
}

TEST_P(StartEitherWay, ContextCancelKillsTheWholeGroup) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [p, grandchild] = StartGroup(&ctx);
  ASSERT_TRUE(p);
  ASSERT_GT(grandchild, 0);
  // nullopt after 50 ms shows the child is still running before the cancel.
  EXPECT_FALSE(p->WaitFor(50ms).has_value());  // running until the context ends

  cancel();
  EXPECT_EQ(p->Wait().Message(), "signal: killed");
  EXPECT_TRUE(ProcessGone(p->pid())) << "child not reaped";
  EXPECT_TRUE(WaitProcessEnd(grandchild, 10000)) << "grandchild survived";
  // The grandchild also holds the stdout pipe's write end, so end of file there shows the kill
  // reached every process holding it.
  EXPECT_TRUE(PipeClosedWithin(p->stdout_pipe, 10000));
}

// The leader may end before the tools it started, which stay in its group: a kill afterwards,
// by hand, by the context or by the owner letting go, still reaches them.
TEST(Process, KillAfterTheLeaderExitedStillReachesItsGroup) {
  enum class How { kKill, kCancel, kRelease };
  for (How how : {How::kKill, How::kCancel, How::kRelease}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The shell starts sleep in the background with its streams sent to /dev/null, prints its pid
    // and exits with 0. sleep stays in the shell's group but does not hold the pipe, so reading
    // the line never waits for it.
    auto r = Start({.path = "/bin/sh",
                    .args = {"-c", "sleep 300 >/dev/null 2>&1 & echo $!"},
                    .stdout_mode = Stdio::Pipe},
                   &ctx);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    LineReader lines(r.value->stdout_pipe.get());
    auto line = lines.Next();
    ASSERT_TRUE(line.has_value());
    const pid_t grandchild = std::stoi(*line);
    EXPECT_FALSE(r.value->Wait());  // the leader is done, its tool is not
    // 50 ms without the end shows the grandchild still running after its leader has exited.
    EXPECT_FALSE(WaitProcessEnd(grandchild, 50));
    switch (how) {
      case How::kKill:
        r.value->Kill();
        break;
      case How::kCancel:
        cancel();
        break;
      case How::kRelease:
        // Destroying the Process must kill the group, as the destructor promises.
        r.value.reset();
        break;
    }
    const bool ended = WaitProcessEnd(grandchild, 10000);
    EXPECT_TRUE(ended) << "the group kill did not reach the leader's tool";
    // Kills the grandchild directly when the group kill failed, so a failing case leaves no sleep
    // behind.
    if (!ended) kill(grandchild, SIGKILL);
    // The leader's exit stays what it was.
    if (r.value) {
      EXPECT_FALSE(r.value->Wait());
    }
    // Ends the context in every case; for kCancel it has already ended.
    cancel();
  }
}

TEST(Process, KillWithoutOwnGroupReachesOnlyTheChild) {
  auto [p, grandchild] = StartGroup(nullptr, false);
  ASSERT_TRUE(p);
  ASSERT_GT(grandchild, 0);
  p->Kill();
  EXPECT_EQ(p->Wait().Message(), "signal: killed");
  // Without a group of its own, the kill goes to the child's pid alone, so the grandchild lives on
  // until it is killed by hand.
  EXPECT_FALSE(WaitProcessEnd(grandchild, 100)) << "grandchild should have outlived the kill";
  kill(grandchild, SIGKILL);
  EXPECT_TRUE(WaitProcessEnd(grandchild, 10000));
}

TEST(Process, DeadlineKillsAndExitedWorksWithWaitAny) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto r = Start({.path = "/bin/sleep", .args = {"300"}}, &ctx);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // WaitAny gives the index of the first event set before the deadline. 0 means Exited fired after
  // the 100 ms timeout's kill, well before 30 s.
  int which = base::WaitAny({&r.value->Exited()}, base::Clock::now() + 30s);
  EXPECT_EQ(which, 0);
  EXPECT_EQ(r.value->Wait().Message(), "signal: killed");
  cancel();
}

TEST(Process, EndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = Start({.path = "/bin/true"}, &ctx);
  // The start is refused with the context's own error before any process is made.
  EXPECT_EQ(r.err, base::Canceled);
  EXPECT_EQ(r.value, nullptr);
  // Every earlier child has been reaped, so a started one would be the only child there is.
  siginfo_t info;
  // WNOHANG returns at once and WNOWAIT leaves any child unreaped. -1 with ECHILD means the test
  // process has no child at all, so nothing was started.
  EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ContextEndingAfterTheExitChangesNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto r = Start({.path = "/bin/true"}, &ctx);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_FALSE(r.value->Wait());
  // The child exited with 0 before the cancel, so the context's end must not turn its result into
  // the context's error.
  cancel();
  EXPECT_FALSE(r.value->Wait());
}

TEST(Process, WaitForIsBounded) {
  auto r = Start({.path = "/bin/sleep", .args = {"300"}});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.value->WaitFor(100ms).has_value());
  // The bounded wait must not return before its timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  r.value->Kill();
  auto done = r.value->WaitFor(30s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->Message(), "signal: killed");
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto r = Start({.path = "/bin/sleep", .args = {"300"}});
    ASSERT_TRUE(r.ok()) << r.err.Message();
    pid = r.value->pid();
    EXPECT_FALSE(ProcessGone(pid));
  }
  // The destructor has both killed and reaped, so the pid is neither running nor a zombie.
  EXPECT_TRUE(ProcessGone(pid)) << "still running or a zombie";
}

TEST(Process, ConcurrentStartKillWait) {
  // Several threads start children while others kill and wait for them, and contexts end at the
  // same time; every waiter of one child sees the one same result.
  constexpr int kThreads = 6, kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        const bool quick = (t + i) % 2 == 0;
        auto r = quick ? Start({.path = "/bin/true"}, &ctx)
                       : Start({.path = "/bin/sleep", .args = {"300"}}, &ctx);
        if (!r.ok()) {
          ++failures;
          continue;
        }
        Process& p = *r.value;
        // Two waiter threads and this thread call Wait while a fourth thread kills, ends the
        // context and kills again; all three results must be equal.
        base::Error results[3];
        std::thread w1([&] { results[0] = p.Wait(); });
        std::thread w2([&] { results[1] = p.Wait(); });
        std::thread killer([&, &cancel = cancel] {
          p.Kill();
          cancel();
          p.Kill();
        });
        killer.join();
        results[2] = p.Wait();
        w1.join();
        w2.join();
        if (!(results[0] == results[1] && results[1] == results[2])) ++failures;
        // sleep 300 cannot end by itself within the test, so its only end is the kill.
        if (!quick && results[2].Message() != "signal: killed") ++failures;
        p.Kill();  // reaped: must not signal whatever has the pid now
      }
    });
  }
  for (auto& th : threads) th.join();
  // failures is atomic because every thread adds to it; a start failure also counts.
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace brenlow::sys
