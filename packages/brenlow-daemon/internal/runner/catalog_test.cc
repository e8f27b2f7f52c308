/*
 * Tests the model catalogue's pure helpers and Runner::ListModels against fake agent programs. The
 * helpers are modelFromArgs, displayNameForAlias, acpArgsForListModels and the latest-per-family
 * scanner, which is fed both whole and in pieces. CatalogTest builds runners whose cache clock is
 * t0_ plus offset_, captures log lines and counts reaped model-menu children. TearDown waits until
 * reaped_ equals queries_, which only LiveRuns sets. A test that starts the live menu must
 * therefore call LiveRuns, or the wait fails after 30 s.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/log.h"
#include "internal/runner/runner.h"
#include "internal/runner/runner_testing.h"

namespace brenlow::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WriteFile;
using Args = std::vector<std::string>;

TEST(ModelFromArgsTest, Table) {
  // The first "--model" or "--model=" decides, even when its value trims to empty: "--model="
  // returns "" before the later "--model opus" is seen. "--modelx" and "--model-x=y" match neither
  // form.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"-p", "--model", "opus"}, "opus"},
      {{"--model", " sonnet "}, "sonnet"},
      {{"--model= haiku ", "--model", "opus"}, "haiku"},  // the first decides
      {{"-p", "--model"}, ""},                            // last: counts for nothing
      {{"--models", "x", "--model-x=y", "--modelx"}, ""},
      {{"--model=", "--model", "opus"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(modelFromArgs(c.args), c.want);
}

TEST(DisplayNameForAliasTest, Table) {
  // "claude-" is stripped, the rest is split on '-', the first part is dropped and the others are
  // joined with '.'. Example: "claude-opus-4-1-1" gives "4.1.1". Any letter in the joined version,
  // as in "haiku" from "claude-3-haiku" or "1b", keeps the plain fallback. A single part, as in
  // "claude-opus", also does.
  struct Case {
    std::string fallback, id, want;
  } cases[] = {
      {"Sonnet", "claude-sonnet-4-5", "Sonnet 4.5"},
      {"Opus", "claude-opus-4-1-1", "Opus 4.1.1"},
      {"Haiku", "claude-3-haiku", "Haiku"},
      {"Sonnet", "claude-sonnet-", "Sonnet "},
      {"Opus", "claude-opus", "Opus"},
      {"Opus", "opus-4-1", "Opus"},
      {"Opus", "claude-anything-20250101", "Opus 20250101"},  // the family part is not compared
      {"Opus", "claude-opus-4-1b", "Opus"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayNameForAlias(c.fallback, c.id), c.want) << c.id;
}

TEST(ParseLatestPerFamilyTest, Table) {
  using Table = std::map<std::string, std::string>;
  // The entry pattern is unanchored, so "x_opus" yields "opus". After "haiku" is consumed, the
  // leftover ':"claude-x"' has no letters before its colon and matches nothing. An empty first
  // region still ends the scan, so a second marker is ignored.
  struct Case {
    std::string name, data;
    Table want;
  } cases[] = {
      {"entries",
       std::string("\x7f"
                   "ELF\0junk",
                   9) +
           R"(latest_per_family:{opus:"claude-opus-4-1",sonnet:"claude-sonnet-4-5"}tail)",
       {{"opus", "claude-opus-4-1"}, {"sonnet", "claude-sonnet-4-5"}}},
      {"a later entry for a family wins",
       R"(latest_per_family:{opus:"claude-opus-4-1", x, opus:"claude-opus-4-5",haiku:"claude-3-haiku"})",
       {{"opus", "claude-opus-4-5"}, {"haiku", "claude-3-haiku"}}},
      {"only the region up to the first closing brace",
       R"(latest_per_family:{opus:"claude-opus-4-1"} sonnet:"claude-sonnet-4-5"})",
       {{"opus", "claude-opus-4-1"}}},
      {"the first marker counts",
       R"(latest_per_family:{} latest_per_family:{opus:"claude-opus-4-1"})",
       {}},
      {"no marker", R"(latest_per_family{opus:"claude-opus-4-1"})", {}},
      {"no closing brace", R"(latest_per_family:{opus:"claude-opus-4-1")", {}},
      {"entries that do not match",
       R"(latest_per_family:{OPUS:"claude-opus-4",opus:"gpt-4",opus:'claude-x',opus:"claude-Opus"})",
       {}},
      {"family taken from the letters right before the colon",
       "latest_per_family:{x_opus:\"claude-opus-4\",\xff\xfesonnet:\"claude-sonnet-4\"}",
       {{"opus", "claude-opus-4"}, {"sonnet", "claude-sonnet-4"}}},
      {"entries with nothing between them",
       R"(xlatest_per_family:{opus:"claude-opus-4"haiku:"claude-haiku-4-5":"claude-x"})",
       {{"opus", "claude-opus-4"}, {"haiku", "claude-haiku-4-5"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLatestPerFamily(c.data), c.want) << c.name;
    // The same table when the bytes arrive in pieces, cut anywhere (inside the marker, an entry,
    // a run of entry bytes).
    for (size_t piece : {1, 2, 5, 18, 19, 20}) {
      LatestPerFamilyScanner scanner;
      for (size_t at = 0; at < c.data.size(); at += piece) {
        // Feed returns false once the closing brace is seen, as readBinaryForCatalog stops
        // reading.
        if (!scanner.Feed(std::string_view(c.data).substr(at, piece))) break;
      }
      EXPECT_EQ(scanner.Finish(), c.want) << c.name << ", pieces of " << piece;
    }
  }
  // The marker at every position of a block, after near misses.
  for (size_t pad = 0; pad < 40; ++pad) {
    const std::string data = std::string(pad, 'l') + "latest_per_family{ latest_per_family:{" +
                             R"(opus:"claude-opus-4"})";
    EXPECT_EQ(parseLatestPerFamily(data), (Table{{"opus", "claude-opus-4"}})) << pad;
  }
}

TEST(AcpArgsForListModelsTest, PrintModeArgumentsBecomeAcp) {
  EXPECT_EQ(acpArgsForListModels({"-p"}), Args{"--acp"});
  EXPECT_EQ(acpArgsForListModels({"--verbose", "--print", "--model", "x"}), Args{"--acp"});
  EXPECT_EQ(acpArgsForListModels({"--acp", "--verbose"}), (Args{"--acp", "--verbose"}));
}

class CatalogTest : public testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // Model-menu children are wound down on threads of their own; let them finish.
    std::unique_lock<std::mutex> lock(mu_);
    // Children are reaped on their own threads, so the count can lag the return of ListModels.
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [this] { return reaped_ == queries_; }));
    lock.unlock();
    base::log::SetSink(nullptr);
    RunnerTest::TearDown();
  }

  // A runner whose cache clock the test moves.
  std::unique_ptr<Runner> Make(const config::Config& cfg) {
    Options opts;
    // Cache age is moved by assigning offset_; real time is not used.
    opts.now = [this] { return t0_ + offset_.load(); };
    opts.claude_list.on_reaped = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++reaped_;
      cv_.notify_all();
    };
    return std::make_unique<Runner>(cfg, opts);
  }
  base::Result<acp::ModelsResult> List(Runner& r, const std::string& provider) {
    return r.ListModels(base::Context::Background(), provider);
  }
  // Starts of the fake Claude program for its model menu; each becomes one wind-down.
  int LiveRuns() {
    int n = 0;
    for (const auto& run : Runs()) {
      // A live menu query is recognised by the "--input-format" argument in the recorded run.
      if (std::find(run.args.begin(), run.args.end(), "--input-format") != run.args.end()) ++n;
    }
    std::lock_guard<std::mutex> lock(mu_);
    queries_ = n;
    return n;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  const base::Clock::time_point t0_ = base::Clock::now();
  std::atomic<base::Duration> offset_{base::Duration(0)};
  std::mutex mu_;
  std::condition_variable cv_;
  int reaped_ = 0, queries_ = 0;
  std::string log_;
};

// "gpt" is rejected even in dry run, and " Codex " is accepted after normalising. Dry run answers
// from fixed tables and starts no program.
TEST_F(CatalogTest, ProviderCheckComesBeforeDryRun) {
  auto cfg = Cfg();
  cfg.DryRun = true;
  auto r = Make(cfg);
  EXPECT_EQ(List(*r, "gpt").err.Message(), R"(unsupported provider "gpt")");
  auto codex = List(*r, " Codex ");
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(codex.value, (acp::ModelsResult{"gpt-5-codex", {{"gpt-5-codex", "GPT-5 Codex"}}}));
  auto claude = List(*r, "claude");
  ASSERT_TRUE(claude.ok());
  EXPECT_EQ(claude.value,
            (acp::ModelsResult{"claude-sonnet-4-6", {{"claude-sonnet-4-6", "Claude Sonnet 4.6"}}}));
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(CodexLists(), 0);
  EXPECT_EQ(HelpRuns(), 0);
}

TEST_F(CatalogTest, CodexMenuIsCachedForFiveMinutes) {
  auto r = Make(Cfg());
  const acp::ModelsResult want{"gpt-5-codex", {{"gpt-5-codex", "GPT-5 Codex"}, {"o3", "o3"}}};
  auto res = List(*r, "codex");
  ASSERT_TRUE(res.ok()) << res.err.Message();
  EXPECT_EQ(res.value, want);
  EXPECT_EQ(CodexLists(), 1);

  // A hit needs now minus stored time below modelsCacheTTL, so TTL - 1ns hits and exactly TTL
  // lists again.
  offset_ = modelsCacheTTL - 1ns;
  EXPECT_EQ(List(*r, "CODEX").value, want);
  EXPECT_EQ(CodexLists(), 1);

  offset_ = modelsCacheTTL;
  EXPECT_EQ(List(*r, "codex").value, want);
  EXPECT_EQ(CodexLists(), 2);
  // The fresh listing was stored at the moved clock.
  offset_ = 2 * modelsCacheTTL - 1ns;
  EXPECT_TRUE(List(*r, "codex").ok());
  EXPECT_EQ(CodexLists(), 2);
}

TEST_F(CatalogTest, CodexErrorsPassUnchangedAndAreNotCached) {
  auto cfg = Cfg();
  cfg.CodexArgs = {"exec"};
  auto r = Make(cfg);
  for (int i = 0; i < 2; ++i) {
    // The configuration is rejected before any listing starts, and failures are never stored, so
    // each call reports again.
    EXPECT_EQ(List(*r, "codex").err.Message(),
              "codex must be driven via `codex app-server`; VELMORA_CODEX_ARGS=\"exec\" has no "
              "app-server subcommand");
  }
  EXPECT_EQ(CodexLists(), 0);
}

// "default" and "" are skipped, " opus " trims to "opus" and the later "opus" is dropped as a
// duplicate. Display names are kept untrimmed, and an empty one becomes the id. Current comes from
// the trimmed "--model" argument.
TEST_F(CatalogTest, ClaudeLiveMenu) {
  auto cfg = Cfg();
  cfg.ClaudeArgs = {"-p", "--model", " opus "};
  Setenv("FAKE_CLAUDE_MODELS", R"([{"value":"default","displayName":"Default"},{"value":""},
      {"value":" opus ","displayName":"Opus 4.1"},{"value":"opus","displayName":"Again"},
      {"value":"sonnet","displayName":" Sonnet "},{"value":"haiku"}])");
  auto r = Make(cfg);
  const acp::ModelsResult want{"opus",
                               {{"opus", "Opus 4.1"}, {"sonnet", " Sonnet "}, {"haiku", "haiku"}}};
  auto res = List(*r, "claude");
  ASSERT_TRUE(res.ok()) << res.err.Message();
  EXPECT_EQ(res.value, want);
  EXPECT_EQ(LiveRuns(), 1);
  EXPECT_EQ(HelpRuns(), 1);  // asked whatever the arguments are

  // Served from the cache: no new run and no warning logged.
  EXPECT_EQ(List(*r, "claude").value, want);
  EXPECT_EQ(LiveRuns(), 1);
  EXPECT_EQ(Log(), "");
}

// The busy fake fails the live menu, so aliases come from the table in the fake's text. opus
// becomes "Opus 4.1.1" and sonnet "Sonnet 4.5". haiku's id has letters in its version, so it stays
// "Haiku", and fable has no entry. The order is the alias list's, not the table's.
TEST_F(CatalogTest, FailedLiveMenuOffersAliasesEveryTime) {
  auto cfg = Cfg();
  cfg.ClaudeBin = Claude(
      "# latest_per_family:{sonnet:\"claude-sonnet-4-5\",opus:\"claude-opus-4-1-1\","
      "haiku:\"claude-3-haiku\"}\n");
  cfg.ClaudeArgs = {"-p", "--model=sonnet"};
  Setenv("FAKE_CLAUDE_MODE", "busy");
  auto r = Make(cfg);
  const acp::ModelsResult want{
      "sonnet",
      {{"opus", "Opus 4.1.1"}, {"sonnet", "Sonnet 4.5"}, {"haiku", "Haiku"}, {"fable", "Fable"}}};
  for (int i = 1; i <= 2; ++i) {
    auto res = List(*r, "claude");
    ASSERT_TRUE(res.ok()) << res.err.Message();
    EXPECT_EQ(res.value, want);
    EXPECT_EQ(LiveRuns(), i);  // the alias menu is never cached
  }
  std::string line = "WARN claude model menu unavailable; offering aliases err=\"claude " +
                     cfg.ClaudeBin + ": initialize: busy\"\n";
  EXPECT_NE(Log().find(line), std::string::npos) << Log();
}

TEST_F(CatalogTest, LiveMenuWithoutSelectableEntriesOffersPlainAliases) {
  auto cfg = Cfg();  // this fake has no latest-per-family table
  // "--model" as the last argument gives Current "".
  cfg.ClaudeArgs = {"-p", "--model"};
  Setenv("FAKE_CLAUDE_MODELS", R"([{"value":"default"},{"value":"  "}])");
  auto r = Make(cfg);
  auto res = List(*r, "claude");
  ASSERT_TRUE(res.ok()) << res.err.Message();
  EXPECT_EQ(
      res.value,
      (acp::ModelsResult{
          "", {{"opus", "Opus"}, {"sonnet", "Sonnet"}, {"haiku", "Haiku"}, {"fable", "Fable"}}}));
  // Called only so that TearDown waits for this query's child.
  LiveRuns();
  EXPECT_NE(Log().find("model menu has no selectable entries"), std::string::npos) << Log();
}

TEST_F(CatalogTest, ClaudeMenuThroughACP) {
  struct Case {
    Args configured, want_args;
  } cases[] = {
      {{"-p", "--model", "sonnet"}, {"--acp"}},
      {{"--acp", "--verbose"}, {"--acp", "--verbose"}},
  };
  // The help text now mentions ACP, so the listing goes through the ACP client instead of the live
  // menu.
  Setenv("FAKE_HELP_ACP", "1");
  for (const auto& c : cases) {
    auto cfg = Cfg();
    cfg.ClaudeArgs = c.configured;
    auto r = Make(cfg);
    // Cleared so that Runs counts only this runner's starts.
    fs::remove(dir_ + "/record");
    const acp::ModelsResult want{"opus", {{"opus", "Opus"}, {"sonnet", "Sonnet"}}};
    auto res = List(*r, "claude");
    ASSERT_TRUE(res.ok()) << res.err.Message();
    EXPECT_EQ(res.value, want);  // Current as the agent reports it
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].args, Args{"--help"});
    EXPECT_EQ(runs[1].args, c.want_args);
    // An empty Cwd leaves the child in the test's own working folder.
    EXPECT_EQ(runs[1].cwd, fs::current_path().string());  // no working folder of its own
    EXPECT_EQ(List(*r, "claude").value, want);
    EXPECT_EQ(Runs().size(), 2u);  // cached
  }
}

TEST_F(CatalogTest, LatestPerFamilyIsMemoisedByPathSizeAndTime) {
  const std::string path = dir_ + "/claude-exe";
  auto write = [&](const std::string& id) {
    WriteFile(path,
              "\x7f"
              "ELF latest_per_family:{opus:\"" +
                  id + "\"} rest");
  };
  write("claude-opus-4-1");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(claudeLatestPerFamily(path).at("opus"), "claude-opus-4-1");

  // Same size and time: the memoised table, not the new content.
  write("claude-opus-4-7");
  // Restoring both times keeps the key path|size|mtime the same, since both ids have equal length,
  // so the stale table is returned.
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(claudeLatestPerFamily(path).at("opus"), "claude-opus-4-1");

  // A new modification time: scanned afresh.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(claudeLatestPerFamily(path).at("opus"), "claude-opus-4-7");

  // Another size: scanned afresh.
  write("claude-opus-10-0");
  EXPECT_EQ(claudeLatestPerFamily(path).at("opus"), "claude-opus-10-0");

  // An empty file fails the size check, a missing file fails stat, and a name not on PATH falls
  // back to itself and fails stat. Each gives an empty table.
  WriteFile(dir_ + "/empty", "");
  EXPECT_TRUE(claudeLatestPerFamily(dir_ + "/empty").empty());
  EXPECT_TRUE(claudeLatestPerFamily(dir_ + "/missing").empty());
  EXPECT_TRUE(claudeLatestPerFamily("no-such-claude-program-on-path").empty());
}

TEST_F(CatalogTest, ConcurrentRequestsShareTheCache) {
  auto r = Make(Cfg());
  // The first call fills the cache, so the eight concurrent calls below only take the shared lock
  // and list nothing.
  ASSERT_TRUE(List(*r, "codex").ok());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (List(*r, "codex").value.Current == "gpt-5-codex") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(CodexLists(), 1);
}

}  // namespace
}  // namespace brenlow::runner
