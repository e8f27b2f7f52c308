/*
 * Checks Compare against a table of version pairs, and checks the pieces that split and numbers
 * produce, including edge cases such as padding, leading zeros, build metadata, prereleases,
 * unreadable parts and overflow. It also checks that only the empty text or exactly "dev" counts
 * as a dev build.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <string>

namespace brenlow::version {
namespace {

TEST(VersionCompare, WorkedTableBothWays) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Each row is checked in both orders, so a row such as 1.10.0 vs 1.9.9 also proves that the
  // reverse gives -1.
  const Case cases[] = {
      {"1.2", "1.2.0", 0},
      {"v1.2.3", "1.2.3", 0},
      {"  1.2.3\t", "1.2.3", 0},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.2.3.4", "1.2.3", 1},
      {"01.002.0003", "1.2.3", 0},
      {"1.2.0", "1.2.0-rc1", 1},
      {"1.2.0-rc10", "1.2.0-rc9", -1},
      {"1.2.0-beta", "1.2.0-alpha", 1},
      {"1.2.0-RC1", "1.2.0-rc1", -1},
      {"1.2.0+build.7", "1.2.0", 0},
      {"1.2.0+meta-x", "1.2.0", 0},
      {"1.0.0-rc.1", "1.0.0-rc.1+abc", 0},
      {"1.2.0-", "1.2.0", 0},
      {"1.2.x", "1.2.0", 0},
      {"1.2.x", "1.2.1", -1},
      {"1..3", "1.0.3", 0},
      {"V1.2.3", "1.2.3", -1},
      {"vv1.2.3", "1.2.3", -1},
      {"dev", "0.0.1", -1},
      {"dev", "0", 0},
      {"", "0.0.0", 0},
      {"99999999999999999999", "1", -1},
      // Beyond the table: signs are not digits, a prerelease may hold further dashes.
      {"1.+2", "1.0", 0},
      {"1.2.0-a-b", "1.2.0-a", 1},
  };
  // Swapping the arguments must negate the result; a row with want 0 must give 0 both ways.
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(VersionSplit, Pieces) {
  // Trimming, the 'v', the prerelease "rc.1" and the metadata "+b-7" are all handled in one text;
  // the dash inside the metadata is not a split point.
  EXPECT_EQ(split(" v1.2.3-rc.1+b-7 "), (std::pair<std::string, std::string>{"1.2.3", "rc.1"}));
  EXPECT_EQ(split("1.2"), (std::pair<std::string, std::string>{"1.2", ""}));
  EXPECT_EQ(numbers("1..3"), (std::vector<int64_t>{1, 0, 3}));
  EXPECT_EQ(numbers("1."), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(numbers(""), (std::vector<int64_t>{}));
  // The first part is the largest int64 value and reads exactly; one more overflows and reads as
  // 0.
  EXPECT_EQ(numbers("9223372036854775807.9223372036854775808"),
            (std::vector<int64_t>{9223372036854775807, 0}));
}

TEST(VersionIsDev, OnlyEmptyOrExactlyDev) {
  EXPECT_TRUE(IsDevText(""));
  EXPECT_TRUE(IsDevText("dev"));
  // The match is exact and case-sensitive, with no trimming, so " dev" is not a dev build.
  for (const char* v : {"Dev", "DEV", "dev1", "dev-x", "1.0.0", "1.0.0-dev", " dev"}) {
    EXPECT_FALSE(IsDevText(v)) << v;
  }
  // This build sets no version.
  EXPECT_EQ(IsDev(), IsDevText(Version));
  // Version is never empty, because an empty build version is replaced with "dev".
  EXPECT_FALSE(Version.empty());
}

}  // namespace
}  // namespace brenlow::version
