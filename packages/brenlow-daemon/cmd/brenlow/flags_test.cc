/*
 * Table-driven checks of ParseFlags. Accepted argument lists must end Ok with empty output and the
 * expected switch value. Help and error cases must give exactly the usage text, with the error
 * line before it for errors. The last test checks that the usage names the program exactly as
 * passed.
 */
#include "cmd/brenlow/flags.h"

#include <gtest/gtest.h>

namespace brenlow::cmd {
namespace {

const char kUsage[] =
    "Usage of brenlow:\n"
    "  -dry-run\n"
    "    \techo prompts without spawning ACP agents\n";

TEST(Flags, Accepted) {
  struct Case {
    std::vector<std::string> args;
    bool dryRun;
  };
  // The last value wins. Everything after "--", a lone "-" or a non-switch is left unparsed, so a
  // "-nonsense" there raises no error.
  const Case cases[] = {
      {{}, false},
      {{"-dry-run"}, true},
      {{"--dry-run"}, true},
      {{"-dry-run=true"}, true},
      {{"--dry-run=TRUE"}, true},
      {{"-dry-run=t"}, true},
      {{"-dry-run=1"}, true},
      {{"-dry-run=False"}, false},
      {{"-dry-run", "-dry-run=0"}, false},
      {{"--", "-dry-run"}, false},     // "--" ends the switches
      {{"extra", "-dry-run"}, false},  // so does the first non-switch
      {{"-", "-dry-run"}, false},      // a lone dash is not a switch
      {{"-dry-run", "--", "-nonsense"}, true},
      {{"-dry-run", "x", "-nonsense"}, true},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags("brenlow", c.args);
    std::string joined;
    // The joined arguments label each failure, since the cases carry no names.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.outcome, ParseOutcome::Ok) << joined << r.output;
    EXPECT_EQ(r.flags.dryRun, c.dryRun) << joined;
    EXPECT_EQ(r.output, "") << joined;
  }
}

TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string firstLine;  // empty for help: the output is the usage alone
  };
  // "-dry-run -h" shows that help still ends parsing after a valid switch. "--verbose=1" shows the
  // value is split off before the name appears in the error, printed with one dash.
  const Case cases[] = {
      {{"-h"}, ParseOutcome::Help, ""},
      {{"-help"}, ParseOutcome::Help, ""},
      {{"--help"}, ParseOutcome::Help, ""},
      {{"-dry-run", "-h"}, ParseOutcome::Help, ""},
      {{"-x"}, ParseOutcome::Error, "flag provided but not defined: -x"},
      {{"--verbose=1"}, ParseOutcome::Error, "flag provided but not defined: -verbose"},
      {{"-dry-run=maybe"},
       ParseOutcome::Error,
       "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"-dry-run="}, ParseOutcome::Error, "invalid boolean value \"\" for -dry-run: parse error"},
      // The bad value is quoted with escapes, so the line stays one line and reads unambiguously.
      {{"-dry-run=a\"b"},
       ParseOutcome::Error,
       R"(invalid boolean value "a\"b" for -dry-run: parse error)"},
      {{"--dry-run=yes\nno\\"},
       ParseOutcome::Error,
       R"(invalid boolean value "yes\nno\\" for -dry-run: parse error)"},
      {{"---dry-run"}, ParseOutcome::Error, "bad flag syntax: ---dry-run"},
      {{"-=1"}, ParseOutcome::Error, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags("brenlow", c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    // For errors the expected output is the first line, a newline, then the whole usage text, the
    // shape that fail in ParseFlags builds.
    const std::string want = c.firstLine.empty() ? kUsage : c.firstLine + "\n" + kUsage;
    EXPECT_EQ(r.output, want) << c.args[0];
  }
}

TEST(Flags, UsageNamesTheProgramAsInvoked) {
  // rfind at position 0 checks that the usage begins with this line, with the path kept whole.
  EXPECT_EQ(Usage("/opt/x/brenlow").rfind("Usage of /opt/x/brenlow:\n", 0), 0u);
}

}  // namespace
}  // namespace brenlow::cmd
