// The daemon's settings, read once at start from VELMORA_ environment variables. There is no
// configuration file; the one command-line switch (dry-run) is applied by the program entry.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::config {

inline constexpr base::Duration DefaultUpdateInterval = std::chrono::hours(6);
inline constexpr base::Duration minUpdateInterval = std::chrono::minutes(1);

// A plain value record: the runner and the update watcher each keep their own copy.
struct Config {
  std::string APIBase;                 // without trailing "/"
  std::string APIKey;                  // required; never logged
  std::string DeviceID;                // may be empty: the program entry fills in the host name
  std::string DaemonID;                // may be empty: the program entry fills in a random UUID
  std::vector<std::string> Providers;  // "claude" / "codex", in order, duplicates kept
  std::string ClaudeBin;
  std::vector<std::string> ClaudeArgs;
  std::string CodexBin;
  std::vector<std::string> CodexArgs;
  std::string CodexCwd;  // empty: the shared job workspace
  std::string CodexSandbox;
  std::string CodexApprovalPolicy;
  bool AutoUpdate = true;
  base::Duration UpdateInterval = DefaultUpdateInterval;
  std::string ReleaseBase;  // without trailing "/"; empty: the built-in release channel
  bool DryRun = false;      // never set by Load
};

// The API base used when VELMORA_API_BASE is blank (a build setting).
const std::string& DefaultAPIBase();

// Reads the environment, applies defaults and validates in a fixed order; the first failing check
// is returned. On failure the record is incomplete and must be ignored.
base::Result<Config> Load();

base::Error validateCodexEnum(const std::string& key, const std::string& value,
                              const std::vector<std::string>& allowed);
base::Result<base::Duration> loadUpdateInterval();
// The variable's value trimmed, or fallback when that is empty.
std::string envOr(const std::string& key, const std::string& fallback);
// 1/true/yes/on and 0/false/no/off (any case, trimmed); anything else gives fallback.
bool envBool(const std::string& key, bool fallback);
// Splits at runs of white space; no quoting, no escaping.
std::vector<std::string> splitArgs(const std::string& text);

}  // namespace brenlow::config
