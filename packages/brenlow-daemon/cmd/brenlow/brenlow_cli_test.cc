// Runs the built program and checks exit statuses and what it writes to standard error.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "internal/sys/process.h"
#include "internal/testsupport/files.h"

namespace brenlow {
namespace {

struct Outcome {
  int status;
  std::string err;
};

Outcome runBrenlow(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  sys::Command cmd;
  cmd.path = BRENLOW_BINARY;
  cmd.args = args;
  // Unset and empty are alike, so blanking every setting gives a clean environment.
  cmd.env = {"VELMORA_API_KEY=", "VELMORA_PROVIDERS=", "VELMORA_UPDATE_INTERVAL=",
             "VELMORA_CODEX_SANDBOX=", "VELMORA_CODEX_APPROVAL_POLICY="};
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
  cmd.stderr_mode = sys::Stdio::Pipe;
  auto [proc, err] = sys::Start(cmd);
  EXPECT_FALSE(err) << err.Message();
  if (err) return {-1, ""};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(proc->stderr_pipe.get(), buf, sizeof buf)) > 0) out.append(buf, n);
  base::Error werr = proc->Wait();
  int status = 0;
  if (auto* exit = base::As<sys::ExitError>(werr)) status = exit->exit_code();
  return {status, out};
}

const std::string kUsage =
    "  -dry-run\n"
    "    \techo prompts without spawning ACP agents\n";

TEST(BrenlowCli, HelpAndBadSwitches) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\n"},
      {{"-dry-run=maybe"}, 2, "invalid boolean value \"maybe\" for -dry-run: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The help request ends the program before the configuration is read.
    auto o = runBrenlow(c.args, {});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.firstLine + "Usage of " BRENLOW_BINARY ":\n" + kUsage);
  }
}

// A self-update's smoke test runs the new program with "version": it answers with its version on
// standard output and starts no daemon, so no configuration is needed.
TEST(BrenlowCli, VersionAnswersWithoutStartingTheDaemon) {
  sys::Command cmd;
  cmd.path = BRENLOW_BINARY;
  cmd.args = {"version"};
  cmd.env = {"VELMORA_API_KEY="};
  cmd.stdout_mode = sys::Stdio::Pipe;
  cmd.stderr_mode = sys::Stdio::Pipe;
  auto [proc, err] = sys::Start(cmd);
  ASSERT_FALSE(err) << err.Message();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(proc->stdout_pipe.get(), buf, sizeof buf)) > 0) out.append(buf, n);
  std::string errText;
  while ((n = read(proc->stderr_pipe.get(), buf, sizeof buf)) > 0) errText.append(buf, n);
  EXPECT_FALSE(proc->Wait());
  EXPECT_EQ(out, "dev\n");
  EXPECT_EQ(errText, "");
}

TEST(BrenlowCli, LoadFailuresAreLoggedAndExitOne) {
  struct Case {
    std::vector<std::string> env;
    std::string logged;
  };
  const Case cases[] = {
      {{}, "error=\"VELMORA_API_KEY is required (JWT bearer or pk:sk)\""},
      {{"VELMORA_API_KEY=k", "VELMORA_UPDATE_INTERVAL=59s"},
       "error=\"VELMORA_UPDATE_INTERVAL must be at least 1m0s (got 59s)\""},
      {{"VELMORA_API_KEY=k", "VELMORA_PROVIDERS=gpt"},
       "error=\"unsupported provider \\\"gpt\\\" (want claude|codex)\""},
      {{"VELMORA_API_KEY=k", "VELMORA_CODEX_SANDBOX=full"},
       "error=\"VELMORA_CODEX_SANDBOX must be one of "
       "read-only|workspace-write|danger-full-access (got \\\"full\\\")\""},
  };
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR daemon (.*)\n$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    auto o = runBrenlow({"-dry-run"}, c.env);
    EXPECT_EQ(o.status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(o.err, m, line)) << o.err;
    EXPECT_EQ(m[1].str(), c.logged);
  }
}

TEST(BrenlowCli, NeverLogsTheKey) {
  // Registration fails at once on a closed local port: no request leaves the machine.
  auto o = runBrenlow(
      {}, {"VELMORA_API_KEY=very-secret-key", "VELMORA_API_BASE=http://127.0.0.1:1/api"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.find("very-secret-key"), std::string::npos) << o.err;
}

TEST(BrenlowCli, MasksTheTokenInLoggedAddresses) {
  // Registration fails at once on a closed local port: the start line and the registration's
  // transport error both hold the address.
  auto o = runBrenlow(
      {"-dry-run"},
      {"VELMORA_API_KEY=k", "VELMORA_API_BASE=http://127.0.0.1:1/api?token=tok-secret&x=1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.find("tok-secret"), std::string::npos) << o.err;
  const std::regex start(
      R"(INFO starting brenlow daemon .*api_base="?http://127\.0\.0\.1:1/api\?token=%2A%2A%2A&x=1)");
  EXPECT_TRUE(std::regex_search(o.err, start)) << o.err;
  const std::regex failed(R"(Post \\"http://127\.0\.0\.1:1/api\?token=%2A%2A%2A&)");
  EXPECT_TRUE(std::regex_search(o.err, failed)) << o.err;
}

// Started with the target's default soft limit of 256 open files, the daemon raises its own limit
// to the hard one, and a child of it (here the login shell it asks for the search path) still
// gets 256.
TEST(BrenlowCli, RaisesItsLimitOfOpenFilesButNotItsChildrens) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string report = dir.Sub("limits"), shell = dir.Sub("shell");
  testsupport::WriteFile(shell,
                         "#!/bin/sh\nprintf '%s %s\\n' \"$(ulimit -Sn)\" "
                         "\"$(awk '/Max open files/ {print $4}' /proc/$PPID/limits)\" > '" +
                             report + "'\n",
                         0755);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // A bare program name that the search path lacks makes the daemon ask the login shell.
  auto o = runBrenlow({}, {"VELMORA_API_KEY=k", "VELMORA_API_BASE=http://127.0.0.1:1/api",
                           "VELMORA_CLAUDE_BIN=brenlow-no-such-agent", "SHELL=" + shell});
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(o.status, 1) << o.err;
  std::ifstream in(report);
  std::string child, daemon;
  in >> child >> daemon;
  EXPECT_EQ(child, "256");
  EXPECT_EQ(daemon, std::to_string(saved.rlim_max));
}

}  // namespace
}  // namespace brenlow
