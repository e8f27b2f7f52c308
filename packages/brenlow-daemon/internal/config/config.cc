/*
 * Builds the daemon's Config from environment variables. Each field is read through rawEnv,
 * trimmed, and given its default when blank. Checks then run in a fixed order: update interval,
 * the two codex enums, the provider list, and the API key. The first failure is returned together
 * with the partly filled record. envOr, envBool and splitArgs are the shared readers, while
 * validateCodexEnum and loadUpdateInterval build the error messages.
 */
#include "internal/config/config.h"

#include "internal/base/text.h"
#include "internal/sys/process.h"

#ifndef BRENLOW_DEFAULT_API_BASE
// A build can define this macro to replace the default; the value is only used when the API base
// variable is blank.
#define BRENLOW_DEFAULT_API_BASE "https://app.velmora.ai/hivra/api"
#endif

namespace brenlow::config {
namespace {

// Unset and empty are treated alike.
std::string rawEnv(const std::string& key) { return sys::Getenv(key).value_or(""); }

}  // namespace

// The function-local static is initialized once on first call, so every caller gets a reference to
// the same string.
const std::string& DefaultAPIBase() {
  static const std::string base = BRENLOW_DEFAULT_API_BASE;
  return base;
}

// A value of only white space counts as unset: "  " trims to "" and gives fallback. Otherwise the
// trimmed value is returned.
std::string envOr(const std::string& key, const std::string& fallback) {
  std::string v = base::TrimSpace(rawEnv(key));
  return v.empty() ? fallback : v;
}

// Words are compared after trimming and lower-casing, so " On " gives true, while "", "2" or
// "maybe" give fallback.
bool envBool(const std::string& key, bool fallback) {
  const std::string v = base::ToLower(base::TrimSpace(rawEnv(key)));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

std::vector<std::string> splitArgs(const std::string& text) { return base::Fields(text); }

// The comparison is exact and case-sensitive, so "Read-Only" is rejected against "read-only". An
// empty Error means the value is allowed. The message joins the allowed values with "|" and quotes
// the value it got.
base::Error validateCodexEnum(const std::string& key, const std::string& value,
                              const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (value == a) return {};
  }
  return base::Errorf("{} must be one of {} (got {})", key, base::Join(allowed, "|"),
                      base::Quote(value));
}

// A blank value gives the six-hour default. "6" has no unit and fails to parse. Parsed values
// below one minute, including "0" and "-1h", get the minimum error. "60s" passes exactly.
base::Result<base::Duration> loadUpdateInterval() {
  const std::string raw = base::TrimSpace(rawEnv("VELMORA_UPDATE_INTERVAL"));
  if (raw.empty()) return {DefaultUpdateInterval, {}};
  auto parsed = base::ParseDuration(raw);
  if (parsed.err) {
    return {{},
            base::Errorf("VELMORA_UPDATE_INTERVAL must be a duration like 6h (got {})",
                         base::Quote(raw))};
  }
  if (parsed.value < minUpdateInterval) {
    return {
        {},
        base::Errorf("VELMORA_UPDATE_INTERVAL must be at least {} (got {})",
                     base::FormatDuration(minUpdateInterval), base::FormatDuration(parsed.value))};
  }
  return {parsed.value, {}};
}

base::Result<Config> Load() {
  Config c;
  c.APIBase = base::TrimTrailingSlashes(envOr("VELMORA_API_BASE", DefaultAPIBase()));
  c.APIKey = base::TrimSpace(rawEnv("VELMORA_API_KEY"));
  c.DeviceID = base::TrimSpace(rawEnv("VELMORA_DEVICE_ID"));
  c.DaemonID = base::TrimSpace(rawEnv("VELMORA_DAEMON_ID"));
  c.ClaudeBin = envOr("VELMORA_CLAUDE_BIN", "claude");
  // Splitting only happens after envOr, so a blank value yields the single default argument "-p".
  c.ClaudeArgs = splitArgs(envOr("VELMORA_CLAUDE_ARGS", "-p"));
  c.CodexBin = envOr("VELMORA_CODEX_BIN", "codex");
  c.CodexArgs = splitArgs(envOr("VELMORA_CODEX_ARGS", "app-server"));
  c.CodexCwd = base::TrimSpace(rawEnv("VELMORA_CODEX_CWD"));
  c.CodexSandbox = envOr("VELMORA_CODEX_SANDBOX", "workspace-write");
  c.CodexApprovalPolicy = envOr("VELMORA_CODEX_APPROVAL_POLICY", "never");
  c.AutoUpdate = envBool("VELMORA_AUTO_UPDATE", true);
  c.ReleaseBase = base::TrimTrailingSlashes(base::TrimSpace(rawEnv("VELMORA_RELEASE_BASE")));

  auto interval = loadUpdateInterval();
  // The partly filled record goes back with the error. Because this check comes first, a bad
  // interval hides every later error.
  if (interval.err) return {c, interval.err};
  c.UpdateInterval = interval.value;

  if (auto err = validateCodexEnum("VELMORA_CODEX_SANDBOX", c.CodexSandbox,
                                   {"read-only", "workspace-write", "danger-full-access"})) {
    return {c, err};
  }
  if (auto err = validateCodexEnum("VELMORA_CODEX_APPROVAL_POLICY", c.CodexApprovalPolicy,
                                   {"untrusted", "on-request", "never"})) {
    return {c, err};
  }

  std::string providers = base::TrimSpace(rawEnv("VELMORA_PROVIDERS"));
  if (providers.empty()) providers = "claude,codex";
  for (const auto& entry : base::Split(providers, ",")) {
    // Lower-cased before trimming, as the provider check has always done.
    const std::string p = base::TrimSpace(base::ToLower(entry));
    // Empty entries are skipped. That means "," leaves Providers empty and hits the check below
    // instead of taking the default.
    if (p.empty()) continue;
    if (p != "claude" && p != "codex") {
      return {c, base::Errorf("unsupported provider {} (want claude|codex)", base::Quote(p))};
    }
    // Entries are kept in order and duplicates stay, so "codex,claude,codex" yields three
    // providers.
    c.Providers.push_back(p);
  }
  if (c.Providers.empty()) {
    return {c, base::New("VELMORA_PROVIDERS must list at least one of claude,codex")};
  }
  // The key check runs last, so a missing key is only reported when every other value is valid.
  if (c.APIKey.empty()) return {c, base::New("VELMORA_API_KEY is required (JWT bearer or pk:sk)")};
  return {c, {}};
}

}  // namespace brenlow::config
