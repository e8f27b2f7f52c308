/*
 * Tests config::Load and envBool by setting real environment variables. The fixture clears every
 * name in kVars before and after each test. Table-driven cases call SetUp again between entries so
 * values never carry from one case to the next. The cases cover defaults, trimming and splitting,
 * exact error texts with their precedence, and the accepted boolean words.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace brenlow::config {
namespace {

using ::testing::ElementsAre;

// This list must name every variable Load reads. A name left out would survive between tests and
// cases and could change their results.
const char* const kVars[] = {
    "VELMORA_API_BASE",    "VELMORA_API_KEY",         "VELMORA_DEVICE_ID",
    "VELMORA_DAEMON_ID",   "VELMORA_PROVIDERS",       "VELMORA_CLAUDE_BIN",
    "VELMORA_CLAUDE_ARGS", "VELMORA_CODEX_BIN",       "VELMORA_CODEX_ARGS",
    "VELMORA_CODEX_CWD",   "VELMORA_CODEX_SANDBOX",   "VELMORA_CODEX_APPROVAL_POLICY",
    "VELMORA_AUTO_UPDATE", "VELMORA_UPDATE_INTERVAL", "VELMORA_RELEASE_BASE",
};

// Each test starts from an environment without any VELMORA_ variable.
class ConfigTest : public ::testing::Test {
 protected:
  // Variables are unset rather than set empty. Load treats both alike, but unsetting leaves no
  // trace in the process environment.
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  // Reusing SetUp here means later suites in the same process start without any of these
  // variables.
  void TearDown() override { SetUp(); }
  // Each setenv overwrites, so a case can replace the key set earlier in the loop.
  static void Set(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  }
};

// The key is padded with blanks to show that it is trimmed; every other field must then hold its
// default.
TEST_F(ConfigTest, DefaultsWithOnlyTheKey) {
  Set({{"VELMORA_API_KEY", "  secret  "}});
  auto [c, err] = Load();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.APIBase, DefaultAPIBase());
  EXPECT_EQ(c.APIKey, "secret");
  EXPECT_EQ(c.DeviceID, "");
  EXPECT_EQ(c.DaemonID, "");
  EXPECT_THAT(c.Providers, ElementsAre("claude", "codex"));
  EXPECT_EQ(c.ClaudeBin, "claude");
  EXPECT_THAT(c.ClaudeArgs, ElementsAre("-p"));
  EXPECT_EQ(c.CodexBin, "codex");
  EXPECT_THAT(c.CodexArgs, ElementsAre("app-server"));
  EXPECT_EQ(c.CodexCwd, "");
  EXPECT_EQ(c.CodexSandbox, "workspace-write");
  EXPECT_EQ(c.CodexApprovalPolicy, "never");
  EXPECT_TRUE(c.AutoUpdate);
  EXPECT_EQ(c.UpdateInterval, std::chrono::hours(6));
  EXPECT_EQ(c.ReleaseBase, "");
  EXPECT_FALSE(c.DryRun);
  // Only the shape of the default base is checked, not its whole value.
  EXPECT_TRUE(DefaultAPIBase().starts_with("https://"));
  EXPECT_TRUE(DefaultAPIBase().ends_with("/hivra/api"));
}

// Each case sets the key to "k" so Load passes its required-key check. It then applies its own
// variables and inspects one aspect of the result through its check callback.
TEST_F(ConfigTest, ValuesAreTrimmedAndParsed) {
  struct Case {
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
    const char* name;
  };
  const Case cases[] = {
      {{{"VELMORA_PROVIDERS", "Codex , claude,codex"}},
       [](const Config& c) { EXPECT_THAT(c.Providers, ElementsAre("codex", "claude", "codex")); },
       "providers lower-cased, trimmed, duplicates kept"},
      {{{"VELMORA_PROVIDERS", "   "}},
       [](const Config& c) { EXPECT_THAT(c.Providers, ElementsAre("claude", "codex")); },
       "blank providers take the default"},
      {{{"VELMORA_PROVIDERS", "claude,,\u00a0codex\u2003"}},
       [](const Config& c) { EXPECT_THAT(c.Providers, ElementsAre("claude", "codex")); },
       "empty entries skipped, unicode blanks trimmed"},
      {{{"VELMORA_CLAUDE_ARGS", "   "}},
       [](const Config& c) { EXPECT_THAT(c.ClaudeArgs, ElementsAre("-p")); },
       "blank arguments take the default"},
      {{{"VELMORA_CLAUDE_ARGS", "--acp  --verbose"}},
       [](const Config& c) { EXPECT_THAT(c.ClaudeArgs, ElementsAre("--acp", "--verbose")); },
       "arguments split at runs of blanks"},
      {{{"VELMORA_CODEX_ARGS", "app-server \"a b\" x\\y"}},
       [](const Config& c) {
         // Quote marks and backslashes stay literal, so "\"a b\"" becomes the two fields "\"a" and
         // "b\"".
         EXPECT_THAT(c.CodexArgs, ElementsAre("app-server", "\"a", "b\"", "x\\y"));
       },
       "no quoting, no escaping"},
      {{{"VELMORA_API_BASE", "https://h/api///"}},
       [](const Config& c) { EXPECT_EQ(c.APIBase, "https://h/api"); },
       "all trailing slashes"},
      {{{"VELMORA_API_BASE", "https://h/api/  "}},
       [](const Config& c) { EXPECT_EQ(c.APIBase, "https://h/api"); },
       "trim before slashes"},
      {{{"VELMORA_API_BASE", "https://h/api /"}},
       [](const Config& c) { EXPECT_EQ(c.APIBase, "https://h/api "); },
       "inner blank kept"},
      {{{"VELMORA_RELEASE_BASE", " https://r/x// "}},
       [](const Config& c) { EXPECT_EQ(c.ReleaseBase, "https://r/x"); },
       "release base"},
      {{{"VELMORA_UPDATE_INTERVAL", "60s"}},
       [](const Config& c) { EXPECT_EQ(c.UpdateInterval, std::chrono::seconds(60)); },
       "exactly one minute"},
      {{{"VELMORA_UPDATE_INTERVAL", " 1h30m "}},
       [](const Config& c) { EXPECT_EQ(c.UpdateInterval, std::chrono::minutes(90)); },
       "compound duration"},
      {{{"VELMORA_AUTO_UPDATE", "OFF"}},
       [](const Config& c) { EXPECT_FALSE(c.AutoUpdate); },
       "OFF"},
      {{{"VELMORA_AUTO_UPDATE", "maybe"}},
       [](const Config& c) { EXPECT_TRUE(c.AutoUpdate); },
       "unknown value takes the default"},
      {{{"VELMORA_CODEX_SANDBOX", "read-only"}, {"VELMORA_CODEX_APPROVAL_POLICY", "on-request"}},
       [](const Config& c) {
         EXPECT_EQ(c.CodexSandbox, "read-only");
         EXPECT_EQ(c.CodexApprovalPolicy, "on-request");
       },
       "codex enums"},
      {{{"VELMORA_DEVICE_ID", " dev "},
        {"VELMORA_DAEMON_ID", " d1 "},
        {"VELMORA_CODEX_CWD", " /w "}},
       [](const Config& c) {
         EXPECT_EQ(c.DeviceID, "dev");
         EXPECT_EQ(c.DaemonID, "d1");
         EXPECT_EQ(c.CodexCwd, "/w");
       },
       "ids and cwd trimmed"},
  };
  // SetUp clears the previous case's variables before the key and this case's values are set.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    Set({{"VELMORA_API_KEY", "k"}});
    Set(tc.env);
    auto [c, err] = Load();
    ASSERT_FALSE(err) << err.Message();
    tc.check(c);
  }
}

// Each case must fail with exactly this message. The last three cases combine two faults, or omit
// the key, to show that the earlier check in Load's order wins.
TEST_F(ConfigTest, FirstFailingCheckIsReported) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Examples traced through loadUpdateInterval: "0" parses but is below one minute and prints as
  // "0s"; "-1h" prints as "-1h0m0s"; "6 h" fails to parse because of the inner blank.
  const Case cases[] = {
      {{{"VELMORA_API_KEY", "k"}, {"VELMORA_UPDATE_INTERVAL", "6"}},
       "VELMORA_UPDATE_INTERVAL must be a duration like 6h (got \"6\")"},
      {{{"VELMORA_API_KEY", "k"}, {"VELMORA_UPDATE_INTERVAL", "6 h"}},
       "VELMORA_UPDATE_INTERVAL must be a duration like 6h (got \"6 h\")"},
      {{{"VELMORA_API_KEY", "k"}, {"VELMORA_UPDATE_INTERVAL", "59s"}},
       "VELMORA_UPDATE_INTERVAL must be at least 1m0s (got 59s)"},
      {{{"VELMORA_API_KEY", "k"}, {"VELMORA_UPDATE_INTERVAL", "0"}},
       "VELMORA_UPDATE_INTERVAL must be at least 1m0s (got 0s)"},
      {{{"VELMORA_API_KEY", "k"}, {"VELMORA_UPDATE_INTERVAL", "-1h"}},
       "VELMORA_UPDATE_INTERVAL must be at least 1m0s (got -1h0m0s)"},
      {{{"VELMORA_API_KEY", "k"}, {"VELMORA_CODEX_SANDBOX", "full"}},
       "VELMORA_CODEX_SANDBOX must be one of read-only|workspace-write|danger-full-access "
       "(got \"full\")"},
      {{{"VELMORA_API_KEY", "k"}, {"VELMORA_CODEX_SANDBOX", "Read-Only"}},
       "VELMORA_CODEX_SANDBOX must be one of read-only|workspace-write|danger-full-access "
       "(got \"Read-Only\")"},
      {{{"VELMORA_API_KEY", "k"}, {"VELMORA_CODEX_APPROVAL_POLICY", "always"}},
       "VELMORA_CODEX_APPROVAL_POLICY must be one of untrusted|on-request|never (got \"always\")"},
      {{{"VELMORA_API_KEY", "k"}, {"VELMORA_PROVIDERS", "claude,GPT ,codex"}},
       "unsupported provider \"gpt\" (want claude|codex)"},
      {{{"VELMORA_API_KEY", "k"}, {"VELMORA_PROVIDERS", ","}},
       "VELMORA_PROVIDERS must list at least one of claude,codex"},
      {{}, "VELMORA_API_KEY is required (JWT bearer or pk:sk)"},
      {{{"VELMORA_API_KEY", " \t "}}, "VELMORA_API_KEY is required (JWT bearer or pk:sk)"},
      // Earlier checks hide later ones.
      {{{"VELMORA_UPDATE_INTERVAL", "x"}, {"VELMORA_PROVIDERS", "gpt"}},
       "VELMORA_UPDATE_INTERVAL must be a duration like 6h (got \"x\")"},
      {{{"VELMORA_CODEX_SANDBOX", "x"}, {"VELMORA_CODEX_APPROVAL_POLICY", "y"}},
       "VELMORA_CODEX_SANDBOX must be one of read-only|workspace-write|danger-full-access "
       "(got \"x\")"},
      {{{"VELMORA_PROVIDERS", "gpt"}}, "unsupported provider \"gpt\" (want claude|codex)"},
  };
  // No key is preset here, so cases without one only reach the key error once every earlier check
  // passes.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    SetUp();
    Set(tc.env);
    auto res = Load();
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.Message(), tc.want);
  }
}

TEST_F(ConfigTest, EnvBoolWords) {
  // Here 1 means true, 0 means false, and -1 means an unrecognised value that must give back the
  // fallback.
  const std::pair<const char*, int> cases[] = {
      {"1", 1},     {"true", 1}, {"TRUE", 1}, {"Yes", 1},    {" on ", 1}, {"0", 0},
      {"false", 0}, {"No", 0},   {"Off", 0},  {"maybe", -1}, {"2", -1},   {"", -1},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    setenv("VELMORA_AUTO_UPDATE", value, 1);
    // An unrecognised word must return whatever fallback is passed, so both fallbacks are tried.
    if (want < 0) {
      EXPECT_TRUE(envBool("VELMORA_AUTO_UPDATE", true));
      EXPECT_FALSE(envBool("VELMORA_AUTO_UPDATE", false));
    } else {
      // A recognised word must win over either fallback.
      EXPECT_EQ(envBool("VELMORA_AUTO_UPDATE", false), want == 1);
      EXPECT_EQ(envBool("VELMORA_AUTO_UPDATE", true), want == 1);
    }
  }
}

}  // namespace
}  // namespace brenlow::config
