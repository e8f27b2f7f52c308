/*
 * Table-driven tests for the text helpers: UTF-8 decoding and encoding, %q quoting, Unicode
 * trimming, splitting and case handling, the duration syntax in both directions, and the byte cut.
 * Each test walks a fixed table, calls the function under test and compares the result exactly,
 * with the input printed through Quote on failure so that control and invalid bytes stay readable.
 * Some tests also check a property across two functions: AppendRune output decodes back to its own
 * length, Join undoes Split, and every printed duration parses back to the same count.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace brenlow::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// The shape shared by tests whose input and expected output are both plain strings.
struct TextCase {
  std::string in;
  std::string want;
};

// The expected texts are raw strings, so each backslash in them is a literal byte of Quote's
// output. The invalid UTF-8 rows show that every bad byte is escaped on its own: a three-byte
// surrogate gives three \x escapes, not one replacement.
TEST(QuoteTest, EscapesLikePercentQ) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable non-ASCII stays, including U+FFFD itself and a Unicode 15 addition.
      {"héllo 世界 \U0001F600 \ufffd \U0001F6DC", "\"héllo 世界 \U0001F600 \ufffd \U0001F6DC\""},
      // Non-printable: spaces other than ASCII's, format characters, private use, unassigned.
      {"\u00a0\u00ad\u200b\u2028\u3000", R"("\u00a0\u00ad\u200b\u2028\u3000")"},
      {"\ue000\U000e0001\U0010ffff", R"("\ue000\U000e0001\U0010ffff")"},
      // Invalid UTF-8, byte by byte: stray, cut off, surrogate, overlong, beyond U+10FFFF.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe4\xb8x", R"("\xe4\xb8x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Every invalid row expects size 1, so a caller stepping by size advances one byte past a bad
// sequence. Only the empty input gives size 0, and it is the one row a size-based loop must stop
// on rather than step by.
TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0010ffff", 0x10FFFF, 4},
      {"\ufffd", 0xFFFD, 3},
      {"\x80", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},          // overlong
      {"\xe0\x9f\xbf", 0xFFFD, 1},      // overlong
      {"\xed\xbf\xbf", 0xFFFD, 1},      // surrogate
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},  // overlong
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},  // cut off
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
}

// Covers both ends of each UTF-8 length (1 to 4 bytes) and the three values that have no encoding.
TEST(AppendRuneTest, EncodesEveryLengthAndReplacesWhatIsNoCharacter) {
  struct Case {
    char32_t rune;
    std::string want;
  };
  const Case cases[] = {
      {0, std::string("\0", 1)}, {0x7F, "\x7f"},
      {0x80, "\u0080"},          {0x7FF, "\u07ff"},
      {0x800, "\u0800"},         {0xFFFF, "\uffff"},
      {0x10000, "\U00010000"},   {0x10FFFF, "\U0010ffff"},
      {0xD800, "\ufffd"},  // surrogates and values past U+10FFFF are no characters
      {0xDFFF, "\ufffd"},        {0x110000, "\ufffd"},
  };
  // The leading "x" checks that AppendRune appends rather than overwrites.
  for (const auto& c : cases) {
    std::string out = "x";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "x" + c.want) << static_cast<uint32_t>(c.rune);
    // Decoding what was written must take exactly the bytes written: for 0x10FFFF that is 4, and
    // for a surrogate it is the 3 bytes of U+FFFD, not 1.
    DecodedRune d = DecodeRune(std::string_view(out).substr(1));
    EXPECT_EQ(d.size, c.want.size()) << static_cast<uint32_t>(c.rune);
  }
}

// The rows past the zero-width space show that only well-formed White_Space sequences are trimmed:
// a lone 0xA0 byte or a cut-off 0xC2 is kept, not read as U+00A0.
TEST(SpaceTest, TrimSpaceUsesUnicodeWhiteSpace) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t\n\v\f\r abc \r\n", "abc"},
      {" a b ", "a b"},
      {"\u0085x\u00a0", "x"},
      {"\u00a0", ""},
      {"\u3000 x \u2029", "x"},
      {"\u1680\u2000\u200a\u202f\u205f\u2028x\u2001", "x"},
      // Not white space: zero-width space, U+FFFD and invalid bytes, the second byte of U+00A0.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\ufffdx\ufffd", "\ufffdx\ufffd"},
      {"\xff x \xff", "\xff x \xff"},
      {" x\xa0", "x\xa0"},
      {"\xc2 x", "\xc2 x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
    // The view lies inside the text it trims.
    const std::string_view in(c.in), view = TrimSpaceView(in);
    EXPECT_EQ(view, c.want) << Quote(c.in);
    // An empty view may point anywhere; a non-empty one must lie within the input, proving
    // TrimSpaceView returns a slice rather than a copy.
    EXPECT_TRUE(view.empty() || (view.data() >= in.data() && view.end() <= in.end()))
        << Quote(c.in);
  }
  // U+0085 is a control character but still White_Space, while the zero-width space and U+FEFF are
  // not, whatever their look.
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_FALSE(IsSpace(0x180E));  // Mongolian vowel separator left White_Space in Unicode 6.3
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_FALSE(IsSpace(0xFEFF));
}

// Base addresses (the API base, the release base, the client's base), the job channel's address
// and the names in a checksum file all lose every "/" at the end, and nothing else.
TEST(TrimTrailingSlashesTest, DropsEverySlashAtTheEndAndNothingElse) {
  const TextCase cases[] = {
      {"", ""},
      {"/", ""},
      {"///", ""},
      {"https://x.example/api", "https://x.example/api"},
      {"https://x.example/api/", "https://x.example/api"},
      {"https://x.example/api///", "https://x.example/api"},
      {"https://", "https:"},
      {"/leading/kept", "/leading/kept"},
      {"dist/velmora.tar.gz//", "dist/velmora.tar.gz"},
      {"a/ ", "a/ "},  // white space is the caller's to trim, before
      {"a\\", "a\\"},  // only "/" counts
      {"a/./", "a/."},
  };
  for (const auto& c : cases) {
    const std::string_view in(c.in), view = TrimTrailingSlashes(in);
    EXPECT_EQ(view, c.want) << Quote(c.in);
    // Trimming only at the end keeps the start, so the view's data pointer must equal the input's
    // in every row, the empty results included.
    EXPECT_EQ(view.data(), in.data()) << Quote(c.in);
  }
}

// Quotes get no special handling: "a b" inside double quotes still splits into two fields. Invalid
// bytes are not space, so each stays its own field.
TEST(SpaceTest, FieldsSplitsAtRunsOfWhiteSpace) {
  struct Case {
    std::string in;
    Strings want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\u3000 ", {}},
      {"a", {"a"}},
      {" a  b\tc\u3000d\u00a0", {"a", "b", "c", "d"}},
      {"--flag \"a b\" 'c'", {"--flag", "\"a", "b\"", "'c'"}},
      {"a\u200bb", {"a\u200bb"}},
      {"\xff \xfe", {"\xff", "\xfe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << Quote(c.in);
}

// The "a:::b" row shows separators are found left to right without overlap: the first "::" splits
// and the third colon stays in the field ":b".
TEST(SplitJoinTest, KeepsEmptyFields) {
  struct Case {
    std::string in;
    std::string sep;
    Strings want;
  };
  const Case cases[] = {
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {"claude,codex", ",", {"claude", "codex"}},
      {"a,b,,c,", ",", {"a", "b", "", "c", ""}},
      {"a::b", "::", {"a", "b"}},
      {"a:::b", "::", {"a", ":b"}},
      {"abc", "x", {"abc"}},
      {"", "", {}},
      {"a\u00e9\xff", "", {"a", "\u00e9", "\xff"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.in, c.sep), c.want) << Quote(c.in) << " by " << Quote(c.sep);
    // The inverse is checked only for a non-empty sep, since with an empty one "" splits into no
    // fields at all rather than {""}.
    if (!c.sep.empty()) {
      EXPECT_EQ(Join(c.want, c.sep), c.in);
    }
  }
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"read-only", "workspace-write"}, "|"), "read-only|workspace-write");
}

// Rows are one-to-one mappings only, so ß stays and Σ never becomes final sigma. The "A\xff" "B"
// literal is split because B is a hex digit that the \x escape would otherwise swallow.
TEST(CaseTest, ToLowerUsesSimpleMappings) {
  const TextCase cases[] = {
      {"", ""},
      {"MiXeD 123 @[`{", "mixed 123 @[`{"},
      {"\u00c0\u00c9\u00ce\u00d5\u00dc\u0178", "\u00e0\u00e9\u00ee\u00f5\u00fc\u00ff"},
      {"\u00df", "\u00df"},                      // no one-to-one lower case
      {"\u0391\u0392\u0393 \u03a3\u0391\u03a3",  // no final-sigma rule
       "\u03b1\u03b2\u03b3 \u03c3\u03b1\u03c3"},
      {"\u041f\u0420\u0418\u0412\u0415\u0422 \u0401\u0436",
       "\u043f\u0440\u0438\u0432\u0435\u0442 \u0451\u0436"},
      {"\u0130", "i"},               // one character, not "i" plus a combining dot
      {"\u212a\u2126", "k\u03c9"},   // Kelvin and Ohm signs
      {"\U00010400", "\U00010428"},  // four-byte sequence
      {"\u1c90", "\u10d0"},          // Georgian Mtavruli
      {"CODEX\u3000", "codex\u3000"},
      // Invalid bytes become U+FFFD; a real U+FFFD stays.
      {"A\xff"
       "B",
       "a\ufffdb"},
      {"\u00c4\xc3", "\u00e4\ufffd"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"\ufffdQ", "\ufffdq"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
}

// Matching follows the folding orbit of each character, so k, K and U+212A all match, but U+0130
// and U+0131 match neither i nor I. Different invalid bytes match because both read as U+FFFD.
TEST(CaseTest, EqualFoldFollowsSimpleFoldingOrbits) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"allow_once", "ALLOW_ONCE", true},
      {"Go", "go!", false},
      {"abc", "abd", false},
      {"@", "`", false},  // differ by 0x20 but are not letters
      {"k", "\u212a", true},
      {"K", "\u212a", true},
      {"s", "\u017f", true},
      {"\u00b5", "\u039c", true},  // micro sign, capital mu
      {"\u00e5", "\u212b", true},  // Angstrom sign
      {"\u03c3", "\u03c2", true},
      {"\u03a3", "\u03c2", true},
      {"\u03b8", "\u03d1", true},
      {"\u01c4", "\u01c5", true},  // DŽ and its title case
      {"\u00df", "\u1e9e", true},
      {"\u0391\u0392\u0393", "\u03b1\u03b2\u03b3", true},
      {"\u041f\u0440\u0438\u0432\u0435\u0442", "\u043f\u0420\u0418\u0412\u0415\u0422", true},
      {"\U00010400", "\U00010428", true},
      {"stra\u00dfe", "STRASSE", false},
      {"\u0130", "i", false},
      {"\u0131", "I", false},
      {"\u0130", "\u0131", false},
      {"a", "a\u0301", false},
      {"\xff", "\xfe", true},  // both read as U+FFFD
      {"\xff", "\ufffd", true},
  };
  // Each row runs in both orders, so the table also checks that EqualFold gives the same answer
  // whichever side a text is on.
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

// The last rows probe the 64-bit edges: "9223372036854775.807us" reaches INT64_MAX exactly through
// its fraction digits, "-9223372036854775808ns" is accepted because the negative range reaches one
// further, and "10.5s4m" adds pairs in any order (240 s + 10.5 s = 250.5 s).
TEST(DurationTest, ParsesAcceptedTexts) {
  struct Case {
    std::string in;
    Duration want;
  };
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"6h", hours(6)},
      {"90m", minutes(90)},
      {"1h30m", minutes(90)},
      {"2.5h", minutes(150)},
      {"1m30s", seconds(90)},
      {"300ms", milliseconds(300)},
      {".5h", minutes(30)},
      {"5.m", minutes(5)},
      {"1.s", seconds(1)},
      {"5.6s", milliseconds(5600)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", nanoseconds(2988372539827)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"9223372036854775.807us", nanoseconds(INT64_MAX)},
      {"9223372036s854ms775us807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h", hours(2562047)},
  };
  for (const auto& c : cases) {
    Result<Duration> r = ParseDuration(c.in);
    // The error text is streamed so that a failed row shows why it was refused.
    EXPECT_TRUE(r.ok()) << c.in << ": " << r.err.Message();
    EXPECT_EQ(r.value.count(), c.want.count()) << c.in;
  }
}

// The unit runs until the next digit or dot: "1 h" reads unit " h", "1h 30m" reads "h ", and
// "1.5.5s" stops at the second dot with no unit. INT64_MAX ns is 2562047h47m16.854775807s, so
// 2562048h and 2562047h48m both overflow. The "\xff" "ff" literal is split so that the escape
// stays one byte.
TEST(DurationTest, RejectsWithGoStyleMessages) {
  const TextCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"+", R"(time: invalid duration "+")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"6", R"(time: missing unit in duration "6")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"5\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"3\"x\\", R"(time: unknown unit "\"x\\" in duration "3\"x\\")"},
      {"1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"\ufffd", R"(time: invalid duration "\xef\xbf\xbd")"},
      // Beyond the signed 64-bit range of nanoseconds.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    Result<Duration> r = ParseDuration(c.in);
    EXPECT_FALSE(r.ok()) << c.in;
    // The message must match byte for byte, escapes included, since it reaches users as is.
    EXPECT_EQ(r.err.Message(), c.want) << Quote(c.in);
  }
}

// Units are chosen by size: below 1 µs in ns, below 1 ms in µs, below 1 s in ms, and from one
// minute up as h/m/s with zero parts kept inside the form, so 90 minutes prints 1h30m0s. Fractions
// print with no trailing zeros, down to the nanosecond.
TEST(DurationTest, FormatsThePrintedForm) {
  struct Case {
    Duration in;
    std::string want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(2200000), "2.2ms"},
      {milliseconds(500), "500ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {seconds(30), "30s"},
      {milliseconds(59500), "59.5s"},
      {minutes(1), "1m0s"},
      {seconds(125), "2m5s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1) + seconds(3), "1h0m3s"},
      {minutes(90), "1h30m0s"},
      {hours(6), "6h0m0s"},
      {hours(-1), "-1h0m0s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
    // The printed form reads back as the same value.
    Result<Duration> back = ParseDuration(c.want);
    EXPECT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back.value.count(), c.in.count()) << c.want;
  }
}

// The limit is in bytes, not characters: cutting "été" at 1 keeps only the first byte 0xC3 of é
// and adds the 3-byte ellipsis, 4 bytes in all, which is n + 3.
TEST(TruncateTest, CountsBytesAndMarksTheCut) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"a", 0, "\u2026"},
      {"\u00e9t\u00e9", 1, "\xc3\u2026"},  // may split a character
      {std::string(400, 'x'), 300, std::string(300, 'x') + "\u2026"},
  };
  // An input no longer than n comes back unchanged, with no ellipsis; n = 0 on a non-empty text
  // leaves the ellipsis alone.
  for (const auto& c : cases) EXPECT_EQ(truncate(c.in, c.n), c.want) << c.in << " " << c.n;
}

}  // namespace
}  // namespace brenlow::base
