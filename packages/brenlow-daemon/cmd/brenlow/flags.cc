/*
 * Parses the daemon's command line for its one boolean switch and builds the usage text that both
 * help and every error end with. Arguments are read in turn until the first non-switch or "--". A
 * later dry-run overrides an earlier one. Help, or the first bad switch, returns at once and
 * leaves the rest unread.
 */
#include "cmd/brenlow/flags.h"

#include <optional>
#include <string_view>

#include "internal/base/text.h"

namespace brenlow::cmd {
namespace {

constexpr std::string_view kDryRun = "dry-run";
constexpr std::string_view kDryRunHelp = "echo prompts without spawning ACP agents";

// Only the twelve spellings listed are accepted. Anything else, the empty string included, gives
// nullopt, which ParseFlags reports as an invalid boolean value.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string u = "Usage of " + program + ":\n";
  u += "  -" + std::string(kDryRun) + "\n    \t" + std::string(kDryRunHelp) + "\n";
  return u;
}

ParseResult ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  ParseResult r;
  auto fail = [&](const std::string& line) {
    r.outcome = ParseOutcome::Error;
    r.output = line + "\n" + Usage(program);
    return r;
  };
  for (const auto& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-switch ("-" alone included)
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the switches
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // A third dash or an empty name, as in "---dry-run" or "-=1", is reported as bad syntax rather
    // than as an undefined flag.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != kDryRun) {
      if (name == "help" || name == "h") {
        r.outcome = ParseOutcome::Help;
        r.output = Usage(program);
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // A bare switch means true, while "-dry-run=" has an empty value that parseBool rejects.
    if (value) {
      auto b = parseBool(*value);
      if (!b) {
        return fail("invalid boolean value " + base::Quote(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      r.flags.dryRun = *b;
    } else {
      r.flags.dryRun = true;
    }
  }
  return r;
}

}  // namespace brenlow::cmd
