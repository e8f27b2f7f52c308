// The fixture shared by the runner's tests: a home folder of its own, fresh copies of the fake
// Claude program (the help probe is memoised per program text for the life of the process), and
// readers for what the fakes record.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/testsupport/env.h"
#include "internal/testsupport/files.h"

namespace brenlow::runner::testing {

namespace fs = std::filesystem;

inline const std::string kTestdata = std::string(BRENLOW_TESTDATA) + "/runner";

using testsupport::ReadFile;
using testsupport::WriteFile;

// One recorded start of the fake Claude program.
struct Recorded {
  std::string cwd;
  std::vector<std::string> args;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    for (const char* name :
         {"HOME", "FAKE_TESTDATA", "FAKE_RECORD", "FAKE_HELP_COUNT", "FAKE_HELP_SLEEP",
          "FAKE_HELP_ACP", "FAKE_HELP_HANG", "FAKE_HELP_EXIT", "FAKE_OUT_FILE", "FAKE_STDERR",
          "FAKE_SLEEP", "FAKE_EXIT", "FAKE_LIST_COUNT", "FAKE_CLAUDE_MODE", "FAKE_CLAUDE_MODELS",
          "FAKE_HELP_LONG", "FAKE_DETACHED_PIDFILE", "FAKE_STDERR_BYTES",
          "FAKE_GROUP_TOOL_PIDFILE"}) {
      Save(name);
    }
    Save("FAKE_SHOW_KEY");
    Save("VELMORA_API_KEY");  // the daemon's key, which no agent may see
    Setenv("HOME", home_);
    Setenv("FAKE_TESTDATA", kTestdata);
    Setenv("FAKE_RECORD", dir_ + "/record");
    Setenv("FAKE_HELP_COUNT", dir_ + "/help-count");
    Setenv("FAKE_LIST_COUNT", dir_ + "/list-count");
  }
  // Unsets a variable until the end of the test.
  void Save(const char* name) { env_.Set(name, std::nullopt); }

  static void Setenv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // A fresh copy of the fake Claude program, with extra bytes appended (a comment line).
  std::string Claude(const std::string& extra = "") {
    static std::atomic<int> n{0};
    std::string path = dir_ + "/bin" + std::to_string(n++) + "/claude";
    WriteFile(path, ReadFile(kTestdata + "/fake_claude") + extra);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  config::Config Cfg() {
    config::Config cfg;
    cfg.ClaudeBin = Claude();
    cfg.ClaudeArgs = {"-p"};
    cfg.CodexBin = kTestdata + "/fake_codex";
    cfg.CodexArgs = {"app-server"};
    cfg.CodexSandbox = "workspace-write";
    cfg.CodexApprovalPolicy = "never";
    return cfg;
  }

  std::string Workspace() const { return home_ + "/.velmora/workspace"; }

  // The fake Claude program's starts, in order.
  std::vector<Recorded> Runs() const {
    std::vector<Recorded> runs;
    std::istringstream in(ReadFile(dir_ + "/record"));
    std::string line;
    Recorded cur;
    while (std::getline(in, line)) {
      if (line.starts_with("cwd=")) {
        cur = {line.substr(4), {}};
      } else if (line.starts_with("arg=")) {
        cur.args.push_back(line.substr(4));
      } else if (line == "end") {
        runs.push_back(cur);
      }
    }
    return runs;
  }
  std::vector<std::string> RecordLines(std::string_view prefix) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_ + "/record"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  static int CountLines(const std::string& path) {
    std::string text = ReadFile(path);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  int HelpRuns() const { return CountLines(dir_ + "/help-count"); }
  int CodexLists() const { return CountLines(dir_ + "/list-count"); }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv env_;
  std::string dir_, home_;
};

}  // namespace brenlow::runner::testing
