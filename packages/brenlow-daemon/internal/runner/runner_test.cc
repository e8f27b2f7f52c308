/*
 * Tests for Runner, which starts an agent program for a provider and returns its answer, and for
 * the line scanner and ChunkedText buffer it reads output with. Each RunTest builds a Runner from
 * Cfg(), calls Run with a context, provider, prompt, model and delta callback, and then checks the
 * returned value or error. It also checks the callback's pieces, collected by Deltas, and what the
 * program wrote to the fixture's record and help-count files. Environment variables set before a
 * run steer what the program prints, writes to standard error, exits with, sleeps or leaves
 * running. Lower-level cases call runPrint, ensureWorkspace, binaryHelpMentionsACP,
 * scanLinesStreaming and ChunkedText directly.
 */
#include "internal/runner/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/text.h"
#include "internal/runner/runner_testing.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"
#include "internal/testsupport/agents.h"
#include "internal/testsupport/process.h"

namespace brenlow::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Recorded;
using testing::WriteFile;
using Args = std::vector<std::string>;

using testsupport::Deltas;

// Empty subclass so the Run tests share the RunnerTest fixture; Cfg() starts from ClaudeArgs
// {"-p"} and CodexArgs {"app-server"} with a fresh program copy each call.
class RunTest : public testing::RunnerTest {};

TEST_F(RunTest, DryRunEchoesEveryProviderAndStartsNothing) {
  auto cfg = Cfg();
  cfg.DryRun = true;
  Runner r(cfg);
  // Dry run answers before the provider is even checked, so an unknown or empty provider still
  // yields "[dry-run] hi" and the callback gets that text as its single piece.
  for (std::string provider : {"codex", "claude", "no such provider", ""}) {
    Deltas d;
    auto res = r.Run(base::Context::Background(), provider, "hi", "sonnet", d.fn());
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(res.value, "[dry-run] hi");
    EXPECT_EQ(d.got, Args{"[dry-run] hi"});
  }
  // A null delta callback is accepted in dry run.
  EXPECT_EQ(r.Run(base::Context::Background(), "claude", "x", "", nullptr).value, "[dry-run] x");
  // Nothing was created under HOME and no program start was recorded.
  EXPECT_FALSE(fs::exists(home_ + "/.velmora"));
  EXPECT_TRUE(Runs().empty());
}

// The provider is trimmed and lowercased before the check: " GPT-4 " is reported as "gpt-4", and a
// tab is shown escaped inside the quotes.
TEST_F(RunTest, UnsupportedProvider) {
  Runner r(Cfg());
  struct Case {
    std::string provider, want;
  } cases[] = {
      {"gpt", R"(unsupported provider "gpt")"},
      {" GPT-4 ", R"(unsupported provider "gpt-4")"},
      {"a\tb", R"(unsupported provider "a\tb")"},
      {"", R"(unsupported provider "")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.Run(base::Context::Background(), c.provider, "hi", "", nullptr).err.Message(),
              c.want);
  }
  // The provider is rejected before any workspace folder is made.
  EXPECT_FALSE(fs::exists(home_ + "/.velmora"));
}

// Model handling: blank after trimming adds nothing, otherwise it is passed as one "--model="
// argument, so a model such as "-" or one starting with "--" never becomes a separate option.
// Configured "--acp" without -p/--print triggers the help probe; it finds no ACP support here, so
// the run falls back to "-p" alone and "--verbose" is dropped.
TEST_F(RunTest, ClaudePrintModeArguments) {
  struct Case {
    std::string name;
    Args configured;
    std::string model;
    Args want;  // before the prompt
  } cases[] = {
      {"no model", {"-p"}, "", {"-p"}},
      {"blank model", {"-p"}, " \t ", {"-p"}},
      {"trimmed model", {"-p"}, " sonnet ", {"-p", "--model=sonnet"}},
      {"model that reads as an option",
       {"-p"},
       "--dangerously-skip-permissions",
       {"-p", "--model=--dangerously-skip-permissions"}},
      {"model of one dash", {"-p"}, "-", {"-p", "--model=-"}},
      {"model holding = and blanks", {"-p"}, " a=b c ", {"-p", "--model=a=b c"}},
      {"--print and --acp: print as configured", {"--print", "--acp"}, "", {"--print", "--acp"}},
      {"--acp without help support: -p only",
       {"--acp", "--verbose"},
       "opus",
       {"-p", "--model=opus"}},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg();
    cfg.ClaudeArgs = c.configured;
    Runner r(cfg);
    // Clears the record so Runs() sees only this case's starts.
    fs::remove(dir_ + "/record");
    // The provider " Claude " is matched after trimming and case folding.
    auto res = r.Run(base::Context::Background(), " Claude ", "hello there", c.model, nullptr);
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.Message();
    // The program answers "prompt: " followed by the prompt it got.
    EXPECT_EQ(res.value, "prompt: hello there") << c.name;
    auto runs = Runs();
    // The help probe, when it ran, comes first.
    ASSERT_FALSE(runs.empty()) << c.name;
    // The prompt is always the last argument, after the expected options.
    Args want = c.want;
    want.push_back("hello there");
    EXPECT_EQ(runs.back().args, want) << c.name;
    EXPECT_EQ(runs.back().cwd, Workspace()) << c.name;
  }
  // Only the --acp case without -p/--print asked the program for its help.
  EXPECT_EQ(HelpRuns(), 1);
  // The print run created the shared workspace under HOME as a directory.
  struct stat st;
  ASSERT_EQ(::stat(Workspace().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A prompt starting with "-" is preceded by "--" so the program cannot read it as an option; "not
// -x first" starts with a letter and gets no separator.
TEST_F(RunTest, PromptsThatLookLikeOptionsReachTheProgramAsPrompts) {
  Runner r(Cfg());
  struct Case {
    std::string prompt;
    Args want;
  } cases[] = {
      {"--help", {"-p", "--", "--help"}},
      {"--version", {"-p", "--", "--version"}},
      {"-p", {"-p", "--", "-p"}},
      {"plain words", {"-p", "plain words"}},
      {"not -x first", {"-p", "not -x first"}},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ + "/record");
    auto res = r.Run(base::Context::Background(), "claude", c.prompt, "", nullptr);
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(res.value, "prompt: " + c.prompt);
    // Plain "-p" needs no help probe, so each run is a single start.
    ASSERT_EQ(Runs().size(), 1u);
    EXPECT_EQ(Runs()[0].args, c.want);
  }
  EXPECT_EQ(HelpRuns(), 0);
}

// CRLF becomes "\n", each blank line is its own piece, and a last line without "\n" gets one. The
// answer is the whole text trimmed, so "  padded  \n\n" yields the padded piece but the answer
// "padded". Empty output gives no pieces, an empty answer and no error.
TEST_F(RunTest, PrintModeStreamsLinesInOrder) {
  Runner r(Cfg());
  struct Case {
    std::string output;
    Args deltas;
    std::string answer;
  } cases[] = {
      {"a\r\n\r\nb\r\n", {"a\n", "\n", "b\n"}, "a\n\nb"},
      {"x\ny", {"x\n", "y\n"}, "x\ny"},
      {"  padded  \n\n", {"  padded  \n", "\n"}, "padded"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ + "/out", c.output);
    // FAKE_OUT_FILE names the file whose contents the program prints as its answer.
    Setenv("FAKE_OUT_FILE", dir_ + "/out");
    Deltas d;
    auto res = r.Run(base::Context::Background(), "claude", "p", "", d.fn());
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(d.got, c.deltas);
    EXPECT_EQ(res.value, c.answer);
  }
}

TEST_F(RunTest, TheAgentDoesNotInheritTheAPIKey) {
  // The variable is set in this process's environment, and the program reports "key: unset", so
  // the child's environment is built without it.
  Setenv("VELMORA_API_KEY", "daemon-secret");
  Setenv("FAKE_SHOW_KEY", "1");
  Runner r(Cfg());
  auto res = r.Run(base::Context::Background(), "claude", "p", "", nullptr);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.value, "prompt: p\nkey: unset");
}

// With the target's default soft limit of 256 open files, many jobs at once each hold a few
// pipes: the daemon raises its own limit at start (as here), and every agent still runs with the
// limit the daemon was given.
TEST_F(RunTest, ManyJobsAtOnceUnderTheTargetsDefaultLimitOfOpenFiles) {
  // 150 jobs each holding pipes would go past a soft limit of 256 descriptors if the raised limit
  // were not in force.
  constexpr int kJobs = 150;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Raising needs room under the hard limit, so the test skips when that is below 4096.
  if (saved.rlim_max < 4096) GTEST_SKIP() << "the hard limit leaves no room for the jobs";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // RaiseOpenFilesLimit returns an error value; false means none.
  ASSERT_FALSE(sys::RaiseOpenFilesLimit());  // what the daemon does at start

  // Each agent says it has started, waits until every job has got that far, then answers with
  // its own limit.
  const std::string started = dir_ + "/started", go = dir_ + "/go";
  const std::string agent = dir_ + "/agent";
  // The agent appends a line to "started", then polls for "go" before printing its soft limit from
  // ulimit -Sn, so every job is alive at once.
  WriteFile(agent, "#!/bin/sh\necho x >> '" + started + "'\nwhile [ ! -e '" + go +
                       "' ]; do sleep 0.02; done\necho \"limit: $(ulimit -Sn)\"\n");
  fs::permissions(agent, fs::perms::owner_all);
  auto cfg = Cfg();
  cfg.ClaudeBin = agent;
  Runner r(cfg);

  std::atomic<int> ended{0};
  std::vector<base::Result<std::string>> results(kJobs);
  std::vector<std::thread> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.emplace_back([&, i] {
      results[i] = r.Run(base::Context::Background(), "claude", "p", "", nullptr);
      ++ended;
    });
  }
  // Every job has started its agent, or ended without one.
  while (CountLines(started) + ended.load() < kJobs) std::this_thread::sleep_for(10ms);
  WriteFile(go, "");
  for (auto& t : jobs) t.join();
  // Restores the daemon-side limit before the saved one is set back.
  sys::RestoreOpenFilesLimit();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  int failed = 0;
  for (const auto& res : results) {
    // Each agent must report 256, the limit the test set, so children run with the original soft
    // limit and not the raised one.
    if (res.err || res.value != "limit: 256") {
      // Only the first three failures are printed, keeping output short when many jobs fail the
      // same way.
      if (++failed <= 3) ADD_FAILURE() << res.value << " / " << res.err.Message();
    }
  }
  EXPECT_EQ(failed, 0) << "of " << kJobs << " jobs";
}

// Error text takes the first non-blank source in order: trimmed standard error, then the trimmed
// answer, then "exit status N". On exit 0, standard error is ignored and there is no error. The
// partial answer is returned even on failure.
TEST_F(RunTest, PrintModeFailures) {
  auto cfg = Cfg();
  Runner r(cfg);
  const std::string prefix = "print-mode " + cfg.ClaudeBin + ": ";
  struct Case {
    std::string name, output, stderr_text, exit;
    std::string answer, err;
  } cases[] = {
      {"standard error first", "partial\n", "  boom\n", "1", "partial", prefix + "boom"},
      {"then the answer", "partial\n", "", "1", "partial", prefix + "partial"},
      {"then the exit status", "", "", "1", "", prefix + "exit status 1"},
      {"blank standard error", "", " \n", "3", "", prefix + "exit status 3"},
      {"success ignores standard error", "ok\n", "warning\n", "0", "ok", ""},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ + "/out", c.output);
    Setenv("FAKE_OUT_FILE", dir_ + "/out");
    Setenv("FAKE_STDERR", c.stderr_text);
    Setenv("FAKE_EXIT", c.exit);
    auto res = r.Run(base::Context::Background(), "claude", "p", "", nullptr);
    EXPECT_EQ(res.value, c.answer) << c.name;
    EXPECT_EQ(res.err.Message(), c.err) << c.name;
    // The program's words are carried as text, not as an inspectable cause.
    if (res.err) {
      // No cause is wrapped, so callers cannot match the program's text as an error value.
      EXPECT_FALSE(res.err.Unwrap()) << c.name;
    }
  }
}

// The error text quotes the end of standard error; a flood of it is not kept whole.
TEST_F(RunTest, PrintModeKeepsABoundedTailOfStandardError) {
  Runner r(Cfg());
  WriteFile(dir_ + "/out", "");
  Setenv("FAKE_OUT_FILE", dir_ + "/out");
  // 64 MiB of standard error (64 << 20).
  Setenv("FAKE_STDERR_BYTES", std::to_string(64 << 20));
  Setenv("FAKE_EXIT", "1");
  auto res = r.Run(base::Context::Background(), "claude", "p", "", nullptr);
  const std::string prefix = "print-mode " + r.Cfg.ClaudeBin + ": ";
  // The kept text is the end of the stream, which the assertion expects to start with "eeee".
  ASSERT_TRUE(res.err.Message().starts_with(prefix + "eeee")) << res.err.Message().substr(0, 200);
  // Between 64 KiB and 1 MiB of standard error is kept after the prefix, however much was written.
  EXPECT_LE(res.err.Message().size(), prefix.size() + (1u << 20));
  EXPECT_GE(res.err.Message().size(), prefix.size() + (64u << 10));
}

TEST_F(RunTest, PrintModePipeFailuresNameTheStream) {
  // FdLimit is needed to leave only a few descriptors free; without it the cases cannot be set up.
  if (!testsupport::FdLimit::kUsable) GTEST_SKIP() << "needs the descriptor limit";
  Runner r(Cfg());
  const std::string prefix = "print-mode " + r.Cfg.ClaudeBin + ": ";
  struct Case {
    int free_fds;
    std::string want;
  } cases[] = {
      {1, prefix + "stdout pipe: pipe: too many open files"},
      {3, prefix + "stdout pipe: pipe: too many open files"},
      {5, prefix + "start: pipe: too many open files"},  // standard error's pipe
  };
  // The workspace is made beforehand so its creation does not spend the few free descriptors and
  // the failures land on the pipes.
  ASSERT_TRUE(jobWorkspace().ok());
  for (const auto& c : cases) {
    base::Result<std::string> res;
    {
      // The limit is scoped to the block, so descriptors are available again before the
      // expectation runs.
      testsupport::FdLimit limit(c.free_fds);
      res = r.Run(base::Context::Background(), "claude", "p", "", nullptr);
    }
    EXPECT_EQ(res.err.Message(), c.want) << c.free_fds;
  }
}

// A program path that does not exist fails at start, and unlike the program's own words this error
// carries its cause.
TEST_F(RunTest, PrintModeMissingProgram) {
  auto cfg = Cfg();
  cfg.ClaudeBin = dir_ + "/no/claude";
  Runner r(cfg);
  auto res = r.Run(base::Context::Background(), "claude", "p", "", nullptr);
  EXPECT_TRUE(res.err.Message().starts_with("print-mode " + cfg.ClaudeBin + ": start: "))
      << res.err.Message();
  EXPECT_TRUE(res.err.Unwrap());
}

// Cancelled after 300 ms while the program's sleeping child holds the output open for 60 s.
// Returning within 20 s with "signal: killed" requires the kill to reach the whole process group.
// The message falls back to the signal because the answer and standard error are empty.
TEST_F(RunTest, CancellationKillsTheWholeGroup) {
  Runner r(Cfg());
  // The fake leaves a sleeping tool of its own holding the output open.
  Setenv("FAKE_SLEEP", "60");
  Setenv("FAKE_STDERR", "");
  WriteFile(dir_ + "/out", "");
  Setenv("FAKE_OUT_FILE", dir_ + "/out");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto timer = base::AfterFunc(300ms, [&c = cancel] { c(); });
  auto start = std::chrono::steady_clock::now();
  auto res = r.Run(ctx, "claude", "p", "", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(res.err.Message(), "print-mode " + r.Cfg.ClaudeBin + ": signal: killed");
}

// A tool that leaves the group keeps the output pipe open. Run stops waiting 300 ms after the
// program ends, and the tool survives. With a failed or cancelled program, the error text is the
// answer "prompt: p", which ranks ahead of the exit status.
TEST_F(RunTest, OutputHeldOpenByADetachedToolEndsAfterTheGrace) {
  struct Case {
    std::string name, exit, err;
    bool cancel;
  } cases[] = {
      {"program succeeds", "0", "", false},
      {"program fails", "2", "prompt: p", false},
      {"job cancelled", "0", "prompt: p", true},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.print_output_grace = 300ms;
    Runner r(Cfg(), opts);
    // A separate pidfile per case, so an earlier case's file cannot end the canceller's wait at
    // once.
    const std::string pidfile = dir_ + "/detached-" + c.exit + (c.cancel ? "-cancel" : "");
    Setenv("FAKE_DETACHED_PIDFILE", pidfile);
    Setenv("FAKE_EXIT", c.exit);
    if (c.cancel) Setenv("FAKE_SLEEP", "60");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancels once the tool has left, so that the kill of the group cannot reach it.
    std::thread canceller;
    if (c.cancel) {
      // Waits for the pidfile so cancellation happens only after the tool has detached, keeping
      // the group kill from reaching it.
      canceller = std::thread([&, &cancel = cancel, pidfile] {
        while (ReadFile(pidfile).empty()) std::this_thread::sleep_for(20ms);
        cancel();
      });
    }
    Deltas d;
    auto start = std::chrono::steady_clock::now();
    auto res = r.Run(ctx, "claude", "p", "", d.fn());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name;
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(res.value, "prompt: p") << c.name;
    EXPECT_EQ(d.got, Args{"prompt: p\n"}) << c.name;
    EXPECT_EQ(res.err.Message(),
              c.err.empty() ? "" : "print-mode " + r.Cfg.ClaudeBin + ": " + c.err)
        << c.name;
    std::string pid = ReadFile(pidfile);
    ASSERT_FALSE(pid.empty()) << c.name;
    // kill returning 0 shows the tool was still alive after Run returned; the SIGKILL also cleans
    // it up.
    EXPECT_EQ(::kill(std::stoi(pid), SIGKILL), 0) << c.name;  // it outlived the job, as it may
    ::unsetenv("FAKE_SLEEP");
  }
}

// The program writes its answer and ends while the job's consumer is held up far longer than the
// grace (a channel under back-pressure): every line it wrote still arrives, in order, and the
// answer is whole. With a tool that holds the output open with nothing written, the job still
// ends once the output has been read.
TEST_F(RunTest, OutputWrittenBeforeTheEndIsReadHoweverSlowTheConsumer) {
  constexpr auto grace = 200ms;
  constexpr int kLines = 300;
  for (bool detached_tool : {false, true}) {
    SCOPED_TRACE(detached_tool ? "with a detached tool" : "alone");
    // A separate sync folder per variant, so markers from the first pass cannot release the
    // second.
    const std::string sync = dir_ + (detached_tool ? "/sync-tool" : "/sync");
    fs::create_directories(sync);
    const std::string pidfile = sync + "/tool-pid";
    // The first line, then, once the consumer holds it, the rest; then the program ends.
    std::string script = "#!/bin/sh\necho line-1\n";
    script += "while [ ! -e '" + sync + "/got-first' ]; do sleep 0.01; done\n";
    script += "i=2; while [ $i -le " + std::to_string(kLines) +
              " ]; do echo \"line-$i\"; i=$((i+1)); done\n";
    if (detached_tool) {
      // The tool calls setsid to leave the group and writes its pid to a temporary file renamed
      // into place, so the pidfile is never seen half written.
      script +=
          "python3 -c 'import os, sys, time\nos.setsid()\nopen(sys.argv[1] + \".tmp\", "
          "\"w\").write(str(os.getpid()))\nos.rename(sys.argv[1] + \".tmp\", sys.argv[1])\n"
          "time.sleep(120)' '" +
          pidfile + "' &\n";
      // The program waits until the tool's pid is written, so the tool holds the pipe before the
      // program exits.
      script += "while [ ! -s '" + pidfile + "' ]; do sleep 0.01; done\n";
    }
    script += "touch '" + sync + "/ending'\nexit 0\n";
    const std::string bin = sync + "/agent";
    WriteFile(bin, script);
    fs::permissions(bin, fs::perms::owner_all);

    Deltas d;
    bool first = true;
    // On its first piece, the consumer signals the script, waits until the program is about to
    // exit, then sleeps 600 ms (3 × 200 ms grace) before taking any more.
    auto slow = [&](const std::string& piece) {
      if (first) {
        first = false;
        WriteFile(sync + "/got-first", "");
        while (!fs::exists(sync + "/ending")) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(3 * grace);  // held up well past the grace
      }
      d.fn()(piece);
    };
    // runPrint is called directly with the 200 ms grace and "-p" as the configured arguments.
    auto res = runPrint(base::Context::Background(), bin, {"-p"}, dir_, "p", slow, grace);
    EXPECT_FALSE(res.err) << res.err.Message();
    std::string want;
    Args want_deltas;
    for (int i = 1; i <= kLines; ++i) {
      want_deltas.push_back("line-" + std::to_string(i) + "\n");
      want += want_deltas.back();
    }
    EXPECT_EQ(d.all(), want_deltas);
    // The answer is trimmed, so it lacks the final "\n" that the last piece has.
    want.pop_back();
    EXPECT_EQ(res.value, want);
    if (detached_tool) {
      std::string pid = ReadFile(pidfile);
      ASSERT_FALSE(pid.empty());
      EXPECT_EQ(::kill(std::stoi(pid), SIGKILL), 0);  // it held the output to the end
    }
  }
}

// The program ends but a tool of its group keeps the output open: the answer comes after the
// grace, and the tool does not outlive the job.
TEST_F(RunTest, ToolLeftInTheProgramsGroupEndsWithTheJob) {
  Options opts;
  opts.print_output_grace = 300ms;
  Runner r(Cfg(), opts);
  const std::string pidfile = dir_ + "/tool";
  Setenv("FAKE_GROUP_TOOL_PIDFILE", pidfile);
  auto start = std::chrono::steady_clock::now();
  auto res = r.Run(base::Context::Background(), "claude", "p", "", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.value, "prompt: p");
  const pid_t tool = std::stoi(ReadFile(pidfile));
  // Eventually polls until kill with signal 0 fails, meaning the pid no longer exists.
  const bool gone = testsupport::Eventually([&] { return ::kill(tool, 0) != 0; });
  EXPECT_TRUE(gone) << "the tool outlived the job";
  // Cleans up the tool if it survived.
  if (!gone) ::kill(tool, SIGKILL);
}

// Many jobs at once, each cancelled at a random moment while its program runs, waits with a tool
// holding its output, or has finished: every job returns, and nothing is left behind.
TEST_F(RunTest, ConcurrentJobsCancelledAtRandomLeaveNothingBehind) {
  Options opts;
  opts.print_output_grace = 100ms;
  Runner r(Cfg(), opts);
  WriteFile(dir_ + "/out", "line one\nline two\n");
  Setenv("FAKE_OUT_FILE", dir_ + "/out");
  Setenv("FAKE_SLEEP", "0.05");
  Setenv("FAKE_GROUP_TOOL_PIDFILE", dir_ + "/tool");  // every run leaves a tool in its group
  // Snapshot of held resources, compared by ReleasedSince after all jobs return.
  auto before = testsupport::Baseline();
  constexpr int kThreads = 8, kJobs = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread index so each thread repeats the same delays from run to run.
      std::mt19937 rng(t);
      for (int i = 0; i < kJobs; ++i) {
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        const base::CancelFunc& cancel_ref = cancel;
        auto timer = base::AfterFunc(std::chrono::microseconds(rng() % 100000),
                                     [&cancel_ref] { cancel_ref(); });
        auto res = r.Run(ctx, "claude", "p", "", nullptr);
        // Finished, killed by the cancellation, or cancelled before it started.
        const std::string msg = res.err.Message();
        // "line two" ends the error when the program was killed after printing, since the trimmed
        // answer outranks the exit status; "context canceled" means the job was cancelled before
        // the program started.
        if (!(msg.empty() || msg.ends_with(": signal: killed") || msg.ends_with("line two") ||
              msg.ends_with("context canceled"))) {
          ++wrong;
          ADD_FAILURE() << msg;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(testsupport::ReleasedSince(before));
  siginfo_t info;
  // With WNOHANG and WNOWAIT, waitid returns -1 only when this process has no child left, exited
  // or running.
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "a zombie is left";
  std::vector<pid_t> tools;
  // Every run appends its tool's pid as a line to the same file.
  for (const auto& line : base::Split(ReadFile(dir_ + "/tool"), "\n")) {
    if (!line.empty()) tools.push_back(std::stoi(line));
  }
  const bool gone = testsupport::Eventually([&] {
    return std::all_of(tools.begin(), tools.end(), [](pid_t p) { return ::kill(p, 0) != 0; });
  });
  EXPECT_TRUE(gone) << "a tool outlived its job";
  for (pid_t p : tools) ::kill(p, SIGKILL);
}

// An 11 MiB line exceeds the line limit: reading stops there, "after" is never delivered, and the
// answer keeps only "first".
TEST_F(RunTest, OverlongLineEndsReadingButNotTheProgram) {
  Runner r(Cfg());
  WriteFile(dir_ + "/out", "first\n" + std::string(11 << 20, 'x') + "\nafter\n");
  Setenv("FAKE_OUT_FILE", dir_ + "/out");
  Deltas d;
  auto res = r.Run(base::Context::Background(), "claude", "p", "", d.fn());
  EXPECT_EQ(res.value, "first");
  EXPECT_EQ(d.got, Args{"first\n"});
  EXPECT_EQ(res.err.Message(),
            "print-mode " + r.Cfg.ClaudeBin + ": stdout: " + sys::ErrLineTooLong.Message());
  // The error wraps sys::ErrLineTooLong, so callers can match it with base::Is.
  EXPECT_TRUE(base::Is(res.err, sys::ErrLineTooLong));
}

TEST_F(RunTest, ConcurrentJobsShareOneHelpProbe) {
  auto cfg = Cfg();
  cfg.ClaudeArgs = {"--acp"};
  // The probe sleeps 0.5 s so all four jobs arrive while it is still running and must share its
  // result.
  Setenv("FAKE_HELP_SLEEP", "0.5");
  Runner r(cfg);
  std::vector<base::Result<std::string>> results(4);
  std::vector<std::thread> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.emplace_back([&, i] {
      results[i] =
          r.Run(base::Context::Background(), "claude", "job " + std::to_string(i), "", nullptr);
    });
  }
  for (auto& t : jobs) t.join();
  EXPECT_EQ(HelpRuns(), 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(results[i].err) << results[i].err.Message();
    EXPECT_EQ(results[i].value, "prompt: job " + std::to_string(i));
  }
  // Every job took the same mode: print with "-p" alone.
  for (const auto& run : Runs()) {
    // Skips the probe's own start.
    if (run.args == Args{"--help"}) continue;
    EXPECT_EQ(run.args.size(), 2u);
    // Each job start is "-p" plus the prompt, the fallback for a program whose help does not
    // mention --acp.
    EXPECT_EQ(run.args[0], "-p");
  }
  // The answer holds for the life of the process, for other runners too.
  Runner other(cfg);
  EXPECT_FALSE(other.Run(base::Context::Background(), "claude", "again", "", nullptr).err);
  EXPECT_EQ(HelpRuns(), 1);
}

// The help mentions --acp, so the program runs in ACP mode. The arguments are as configured plus
// "--model=opus", and the prompt goes through the session, with the whole answer arriving as one
// piece.
TEST_F(RunTest, ClaudeACPMode) {
  auto cfg = Cfg();
  cfg.ClaudeArgs = {"--acp", "--verbose"};
  Setenv("FAKE_HELP_ACP", "1");
  Runner r(cfg);
  Deltas d;
  auto res = r.Run(base::Context::Background(), "claude", "hi", " opus ", d.fn());
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.value, "acp: hi");
  EXPECT_EQ(d.got, Args{"acp: hi"});
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, Args{"--help"});
  // The model goes on the command line only.
  EXPECT_EQ(runs[1].args, (Args{"--acp", "--verbose", "--model=opus"}));
  EXPECT_EQ(runs[1].cwd, Workspace());
  // The ACP session is opened with the shared workspace as its cwd.
  EXPECT_EQ(RecordLines("session_cwd="), Args{Workspace()});
}

// CodexCwd is trimmed and created with its parents; blank falls back to the shared workspace.
TEST_F(RunTest, CodexRunsTheAppServerInItsFolder) {
  struct Case {
    std::string name, codex_cwd, want_cwd;
  } cases[] = {
      {"fixed folder, created with parents", "  " + dir_ + "/projects/a/b  ",
       dir_ + "/projects/a/b"},
      {"blank means the shared workspace", "   ", Workspace()},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg();
    cfg.CodexCwd = c.codex_cwd;
    Runner r(cfg);
    fs::remove(dir_ + "/record");
    Deltas d;
    auto res = r.Run(base::Context::Background(), "codex", "hi", " gpt-5 ", d.fn());
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.Message();
    EXPECT_EQ(res.value, "codex: hi") << c.name;
    EXPECT_EQ(d.got, Args{"codex: hi"}) << c.name;
    EXPECT_EQ(RecordLines("cwd="), Args{c.want_cwd}) << c.name;
    // The model reaches the app-server untrimmed.
    EXPECT_EQ(RecordLines("thread="),
              Args{R"({"approvalPolicy": "never", "cwd": ")" + c.want_cwd +
                   R"(", "ephemeral": true, "model": " gpt-5 ", "sandbox": "workspace-write"})"})
        << c.name;
  }
}

// Arguments without "app-server" are refused before any folder is created and before the program
// starts.
TEST_F(RunTest, CodexWithoutAppServerCreatesNothing) {
  auto cfg = Cfg();
  cfg.CodexArgs = {"exec", "--json"};
  cfg.CodexCwd = dir_ + "/codex-here";
  Runner r(cfg);
  auto res = r.Run(base::Context::Background(), "codex", "hi", "", nullptr);
  EXPECT_EQ(res.err.Message(),
            "codex must be driven via `codex app-server`; VELMORA_CODEX_ARGS=\"exec --json\" has "
            "no app-server subcommand");
  EXPECT_FALSE(fs::exists(cfg.CodexCwd));
  EXPECT_FALSE(fs::exists(home_ + "/.velmora"));
  EXPECT_TRUE(RecordLines("cwd=").empty());
}

TEST_F(RunTest, WorkspaceFailures) {
  auto cfg = Cfg();
  Runner r(cfg);
  ::unsetenv("HOME");
  auto res = r.Run(base::Context::Background(), "claude", "hi", "", nullptr);
  EXPECT_EQ(res.err.Message(), "resolve job workspace: $HOME is not defined");
  EXPECT_TRUE(res.err.Unwrap());
  res = r.Run(base::Context::Background(), "codex", "hi", "", nullptr);
  // Codex fails the same way here because CodexCwd is blank and falls back to the shared
  // workspace.
  EXPECT_EQ(res.err.Message(), "resolve job workspace: $HOME is not defined");

  // A file where a folder must go.
  WriteFile(dir_ + "/file-home", "");
  // HOME points through a regular file, so mkdir fails with "not a directory"; the trailing slash
  // does not double in the path.
  Setenv("HOME", dir_ + "/file-home/");
  res = r.Run(base::Context::Background(), "claude", "hi", "", nullptr);
  EXPECT_EQ(res.err.Message(), "create job workspace " + dir_ +
                                   "/file-home/.velmora/workspace: mkdir " + dir_ +
                                   "/file-home: not a directory");

  // A codex folder below the same file fails in the same way, and the program never starts.
  cfg.CodexCwd = dir_ + "/file-home/codex";
  Runner codex(cfg);
  res = codex.Run(base::Context::Background(), "codex", "hi", "", nullptr);
  EXPECT_EQ(res.err.Message(), "create job workspace " + dir_ + "/file-home/codex: mkdir " + dir_ +
                                   "/file-home: not a directory");
  EXPECT_TRUE(RecordLines("cwd=").empty());
}

TEST_F(RunTest, EnsureWorkspaceAcceptsAnExistingFolderAndAppliesMode) {
  // umask 022 makes the created folders 0755; the old mask is restored at the end.
  mode_t old = ::umask(022);
  auto res = ensureWorkspace(dir_ + "/a/b/c");
  ASSERT_TRUE(res.ok()) << res.err.Message();
  EXPECT_EQ(res.value, dir_ + "/a/b/c");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  fs::permissions(dir_ + "/a/b/c", fs::perms::owner_all);
  EXPECT_TRUE(ensureWorkspace(dir_ + "/a/b/c").ok());
  ASSERT_EQ(::stat((dir_ + "/a/b/c").c_str(), &st), 0);
  // The folder was changed to 0700 between the two calls.
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // an existing folder stays as it is
  ::umask(old);
}

// Fixture for binaryHelpMentionsACP, which runs a program with --help under a time limit.
class HelpProbeTest : public testing::RunnerTest {};

// The answer is true when "--acp" appears in whatever was captured, from either stream, whatever
// the exit status. A program killed at the limit still counts what it printed; one that prints
// nothing before hanging counts as false.
TEST_F(HelpProbeTest, WhateverWasCapturedCounts) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool want;
    // Only the hanging cases meet the limit; the others end well before it.
    base::Duration limit = 1500ms;
  } cases[] = {
      {"mentions --acp on standard error", {{"FAKE_HELP_ACP", "1"}}, true},
      {"no --acp", {}, false},
      {"non-zero exit still counts", {{"FAKE_HELP_ACP", "1"}, {"FAKE_HELP_EXIT", "2"}}, true},
      {"killed at the limit after printing it",
       {{"FAKE_HELP_ACP", "1"}, {"FAKE_HELP_HANG", "30"}},
       true},
      {"long help in one piece while standard error chatters",
       {{"FAKE_HELP_LONG", "1"}},
       true,
       10s},
      {"hangs before printing anything",
       {{"FAKE_HELP_SLEEP", "30"}, {"FAKE_HELP_ACP", "1"}},
       false},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.env) Setenv(k, v);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(binaryHelpMentionsACP(Claude(), c.limit), c.want) << c.name;
    // 15 s bounds each case, so a hang must be cut off near its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.name;
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
  }
  // A program that cannot start yields false rather than an error.
  EXPECT_FALSE(binaryHelpMentionsACP(dir_ + "/missing-program", 1s));
}

// Reading until end of input returns no error (false). CRLF becomes "\n", the unterminated "two"
// gets "\n", and lines are appended after text already in the collector.
TEST(ScanLinesStreamingTest, EndOfInputIsNoError) {
  auto p = sys::Pipe();
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE(sys::WriteAll(p.value.write.get(), "one\r\ntwo"));
  p.value.write.Close();
  ChunkedText collected;
  collected.Append("kept:");
  std::vector<std::string> seen;
  size_t want_size = collected.size();
  EXPECT_FALSE(scanLinesStreaming(p.value.read.get(), collected, [&](const std::string& piece) {
    // The collector already holds the piece when the callback sees it.
    want_size += piece.size();
    EXPECT_EQ(collected.size(), want_size);
    seen.push_back(piece);
  }));
  EXPECT_EQ(collected.Take(), "kept:one\ntwo\n");
  EXPECT_EQ(seen, (Args{"one\n", "two\n"}));
}

// With onPieces the lines that one read completed come together, as the pieces onDelta would get,
// once the collector holds them all.
TEST(ScanLinesStreamingTest, PiecesOfOneReadComeTogether) {
  auto p = sys::Pipe();
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE(sys::WriteAll(p.value.write.get(), "a\r\nb\n\nc\nhalf"));
  ChunkedText collected;
  std::vector<std::vector<std::string>> batches;
  EXPECT_FALSE(scanLinesStreaming(p.value.read.get(), collected, nullptr, nullptr,
                                  [&](std::span<const std::string_view> pieces) {
                                    batches.emplace_back(pieces.begin(), pieces.end());
                                    size_t want = 0;
                                    for (const auto& b : batches) {
                                      for (const auto& piece : b) want += piece.size();
                                    }
                                    EXPECT_EQ(collected.size(), want);
                                    if (batches.size() == 1) {  // the next read gets the rest
                                      ASSERT_FALSE(
                                          sys::WriteAll(p.value.write.get(), " line\nd\ne"));
                                      p.value.write.Close();
                                    }
                                  }));
  // A last line without "\n" is whole only once a read finds the end of the input.
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{
                         {"a\n", "b\n", "\n", "c\n"}, {"half line\n", "d\n"}, {"e\n"}}));
  EXPECT_EQ(collected.Take(), "a\nb\n\nc\nhalf line\nd\ne\n");
}

// Block sizes of 1, 3, 4 and 64 bytes put boundaries inside pieces and inside multi-byte
// characters. size() counts bytes, TakeTrimmed matches base::TrimSpace on the joined text, and
// Take leaves the buffer empty and reusable.
TEST(ChunkedTextTest, JoinsAcrossBlocksAndTrimsAsTrimSpace) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"nothing", {}},
      {"white space only, over several blocks", {" \n\t", "\r\n  \u3000", "\n"}},
      {"text inside blocks", {"ab", "cdefg", "h"}},
      {"piece longer than several blocks", {"  0123456789abcdefghij  "}},
      // A character of white space cut by a block boundary is still white space.
      {"multi-byte space across a boundary", {"abc\u3000", "\u00a0x\u2029"}},
      {"leading and trailing lines", {"\n\n", "answer\n", "more\n\n"}},
      {"invalid bytes are not space", {"\xa0 x \xc2"}},
  };
  for (const auto& c : cases) {
    for (size_t block : {1, 3, 4, 64}) {
      std::string whole;
      ChunkedText text(block);
      for (const auto& p : c.pieces) {
        text.Append(p);
        whole += p;
      }
      EXPECT_EQ(text.size(), whole.size()) << c.name << ", blocks of " << block;
      EXPECT_EQ(text.TakeTrimmed(), base::TrimSpace(whole)) << c.name << ", blocks of " << block;
      // Empty afterwards, and usable again.
      EXPECT_EQ(text.size(), 0u);
      text.Append(whole);
      EXPECT_EQ(text.Take(), whole) << c.name << ", blocks of " << block;
      EXPECT_EQ(text.Take(), "");
    }
  }
}

// Blocks of whole huge pages, asked for from the start, from the second block on, or never: the
// text must come back the same whichever way its memory is backed.
TEST(ChunkedTextTest, LargeTextInHugePageBlocks) {
  // Each block is one huge page; the text runs to over 2.5 blocks.
  constexpr size_t kBlock = ChunkedText::kHugePageBytes;
  std::string whole = "\n\t ";
  for (size_t i = 0; whole.size() < 2 * kBlock + kBlock / 2; ++i) {
    whole += "line " + std::to_string(i) + " of the answer\n";
  }
  whole += "\u3000\n";
  // The second constructor argument is the offset from which huge pages are used: 0, one block, or
  // never.
  for (size_t huge_from : {size_t{0}, kBlock, std::numeric_limits<size_t>::max()}) {
    ChunkedText text(kBlock, huge_from);
    // Pieces of changing sizes, some larger than a block, so that blocks end inside pieces.
    std::string_view rest(whole);
    // Piece sizes follow n → n·7 mod (kBlock+13) + 1, giving 1, 8, 57, 400 and so on until it
    // wraps, so sizes reach past a block and ends fall inside pieces.
    for (size_t n = 1; !rest.empty(); n = n * 7 % (kBlock + 13) + 1) {
      text.Append(rest.substr(0, n));
      rest.remove_prefix(std::min(n, rest.size()));
    }
    EXPECT_EQ(text.size(), whole.size()) << "huge pages from " << huge_from;
    // == inside EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
    EXPECT_TRUE(text.Take() == whole) << "huge pages from " << huge_from;
    text.Append(whole);
    EXPECT_TRUE(text.TakeTrimmed() == base::TrimSpace(whole)) << "huge pages from " << huge_from;
  }
}

}  // namespace
}  // namespace brenlow::runner
