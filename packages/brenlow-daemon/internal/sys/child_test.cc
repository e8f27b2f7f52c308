#include "internal/sys/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/testsupport/files.h"
#include "internal/testsupport/process.h"

namespace brenlow::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Keep = BoundedBuffer::Keep;

using testsupport::Eventually;
using testsupport::ProcessGone;
using testsupport::ReadPid;

// A folder for the files the scripts leave: pids, and a mark that a script ran to its end.
class ChildTest : public ::testing::Test {
 protected:
  // The script with $D standing for the folder.
  Command Shell(const std::string& script, bool input = false) const {
    Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"-c", script};
    cmd.env = {"D=" + dir_.path()};
    cmd.stdin_mode = input ? Stdio::Pipe : Stdio::Null;
    cmd.stdout_mode = Stdio::Pipe;
    cmd.stderr_mode = Stdio::Pipe;
    return cmd;
  }
  bool Exists(const std::string& name) const { return fs::exists(dir_.Sub(name)); }
  // The pid the script wrote to the file, waiting for it as long as a loaded machine may take.
  pid_t PidIn(const std::string& name) const {
    if (!Eventually([&] { return ReadPid(dir_.Sub(name)) > 0; }, 60s)) return 0;
    return ReadPid(dir_.Sub(name));
  }

  testsupport::TempDir dir_;
};

// A short program read to its end on the calling thread: what it printed (within the bounds),
// how it ended, and that no read waits past the program's end for output that another process
// holds open.
TEST_F(ChildTest, RunsAShortProgramToItsEnd) {
  const std::string flood = "head -c 4194304 /dev/zero | tr '\\0' ";
  struct Case {
    const char* name;
    std::string script;
    ChildOptions opts;
    base::Duration limit;  // zero: none
    std::string out, err, exit;
  } cases[] = {
      {"exits at once",
       "printf out; printf err >&2; exit 3",
       {.keep_error = {64, Keep::kFirst}, .keep_output = {64, Keep::kFirst}},
       {},
       "out",
       "err",
       "exit status 3"},
      {"outlives its limit",
       "printf started; exec sleep 600",
       {.keep_output = {64, Keep::kFirst}},
       300ms,
       "started",
       "",
       "signal: killed"},
      // The tool keeps standard output and error open long after the program has ended; the
      // reading gives up after the grace and the program's own end is reported.
      {"its grandchild holds the output past the grace",
       "printf out; sleep 600 & echo $! > \"$D/tool\"",
       {.wait_delay = 200ms, .keep_output = {64, Keep::kFirst}},
       {},
       "out",
       "",
       ""},
      // Four MiB on each stream, all read (the program would block on a full pipe otherwise),
      // and only the bytes asked for kept.
      {"output beyond the bound",
       flood + "o; " + flood + "e >&2; printf E >&2",
       {.keep_error = {4, Keep::kLast}, .keep_output = {6, Keep::kFirst}},
       {},
       "oooooo",
       "eeeE",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.limit > base::Duration::zero()
                             ? base::WithTimeout(base::Context::Background(), c.limit)
                             : base::WithCancel(base::Context::Background());
    const auto t0 = base::Clock::now();
    pid_t pid = -1;
    {
      auto started = Child::Start(Shell(c.script), &ctx, c.opts);
      ASSERT_TRUE(started.ok()) << started.err.Message();
      pid = started.value->pid();
      base::Error exit = started.value->Run();
      EXPECT_EQ(exit ? exit.Message() : "", c.exit);
      EXPECT_EQ(started.value->OutputText(), c.out);
      EXPECT_EQ(started.value->ErrorText(), c.err);
    }
    // Far below the 600 s of the sleeps that hold the output.
    EXPECT_LT(base::Clock::now() - t0, 60s);
    EXPECT_TRUE(ProcessGone(pid));
    // A tool of the program's group goes with the Child.
    if (Exists("tool")) {
      const pid_t tool = PidIn("tool");
      ASSERT_GT(tool, 0);
      EXPECT_TRUE(Eventually([&] { return ProcessGone(tool); }, 60s))
          << "the tool outlived the Child";
      fs::remove(dir_.Sub("tool"));
    }
  }
}

// The wind-down of a child with its input and a reader thread: every wait ends, however the
// child behaves, and it takes a grace only where the child gives it cause.
TEST_F(ChildTest, WindDownIsBoundedWhateverTheChildDoes) {
  struct Case {
    const char* name;
    std::string script;
    base::Duration grace;
    bool hurry;
    size_t max_line;       // of the reader's lines
    bool ends_by_itself;   // the script runs to its end (it touches "done")
    bool takes_the_grace;  // the wind-down waits the grace out before it kills
    // The reader was stopped rather than reaching the output's end; unset: either may come
    // first.
    std::optional<bool> reading_stopped;
  } cases[] = {
      {"ends at the end of its input", "cat; touch \"$D/done\"", 120s, false, 1024, true, false,
       false},
      {"ignores the end of its input", "exec sleep 600", 300ms, false, 1024, false, true, false},
      {"a tool outside its group holds the output",
       "setsid sleep 600 & echo $! > \"$D/tool\"; exec sleep 600", 300ms, false, 1024, false, true,
       true},
      {"hurried", "exec sleep 600", 120s, true, 1024, false, false, std::nullopt},
      // Nobody reads the output after a line too long: a child still writing would block for
      // ever, so it is killed without a grace.
      {"the reader stopped before the output's end", "head -c 100 /dev/zero; exec sleep 600", 120s,
       false, 10, false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started =
        Child::Start(Shell(c.script, /*input=*/true), nullptr, {.stderr_own_stop = true});
    ASSERT_TRUE(started.ok()) << started.err.Message();
    Child& child = *started.value;
    const pid_t pid = child.pid();
    base::Error read_err;
    child.StartReader([&](int fd, const StopSignal* stop) {
      read_err = SplitLines(
          fd, stop, [](std::string_view) { return true; }, 8, c.max_line);
      return read_err;
    });
    ASSERT_FALSE(child.input().Write(base::Context::Background(), "line\n"));
    if (c.max_line < 100) {
      ASSERT_TRUE(child.ReaderDone().WaitFor(60s));
    }
    const pid_t tool = c.script.find("tool") != std::string::npos ? PidIn("tool") : 0;
    base::Event hurry;
    if (c.hurry) hurry.Set();
    const auto t0 = base::Clock::now();
    child.WindDown(c.grace, &hurry);
    const auto took = base::Clock::now() - t0;

    EXPECT_LT(took, 60s);  // the grace and a kill at most
    if (c.takes_the_grace) {
      EXPECT_GE(took, c.grace);
    } else {
      EXPECT_LT(took, c.grace / 2) << "waited out a grace";
    }
    EXPECT_TRUE(child.ReaderDone().IsSet());
    if (c.reading_stopped) {
      EXPECT_EQ(read_err == ErrStopped, *c.reading_stopped) << read_err.Message();
    }
    EXPECT_TRUE(ProcessGone(pid)) << "not reaped";
    EXPECT_EQ(Exists("done"), c.ends_by_itself);
    if (tool > 0) {
      EXPECT_FALSE(ProcessGone(tool)) << "out of the group's reach, the tool lives on";
      ::kill(tool, SIGKILL);
    }
    fs::remove(dir_.Sub("tool"));
    fs::remove(dir_.Sub("done"));
  }
}

// A child without a reader thread or standard error: the wind-down has only its input and its
// exit to see to, and a second one does nothing.
TEST_F(ChildTest, WindDownOfAChildReadByItsCaller) {
  Command cmd = Shell("cat >/dev/null; touch \"$D/done\"", /*input=*/true);
  cmd.stdout_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  auto started = Child::Start(cmd, nullptr);
  ASSERT_TRUE(started.ok()) << started.err.Message();
  EXPECT_TRUE(started.value->ErrorOutputDone().IsSet());
  const pid_t pid = started.value->pid();
  started.value->WindDown(600s);
  started.value->WindDown(600s);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_TRUE(Exists("done"));
}

}  // namespace
}  // namespace brenlow::sys
