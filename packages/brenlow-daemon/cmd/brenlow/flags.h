// The command line of brenlow: one boolean switch, dry-run, parsed the way Go's flag package does
// (one or two dashes, joined values, -h/-help/--help, parsing stops at the first non-switch or
// after "--").
#pragma once

#include <string>
#include <vector>

namespace brenlow::cmd {

struct Flags {
  bool dryRun = false;
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  Flags flags;
  std::string output;  // what goes to standard error: the error line and/or the usage text
};

// args are the arguments after the program name; program is the name as invoked.
ParseResult ParseFlags(const std::string& program, const std::vector<std::string>& args);

std::string Usage(const std::string& program);

}  // namespace brenlow::cmd
