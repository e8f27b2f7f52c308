/*
 * Checks rectangle intersection and emptiness, and trimming of whitespace and line breaks, ASCII
 * and beyond, from both ends of UTF-8 strings.
 */
#include <gtest/gtest.h>

#include "platform/geometry.h"
#include "platform/strings.h"

namespace addon::platform {
namespace {

TEST(IntersectionRect, OverlapAndDisjoint) {
  // The overlap runs in x from max(0, 5) to min(10, 15) and in y from max(0, -5) to min(10, 5),
  // giving (5, 0, 5, 5).
  EXPECT_EQ(IntersectionRect(MakeRect(0, 0, 10, 10), MakeRect(5, -5, 10, 10)),
            MakeRect(5, 0, 5, 5));
  // Rectangles that only share an edge give the empty Rect{}, as disjoint ones do.
  EXPECT_EQ(IntersectionRect(MakeRect(0, 0, 10, 10), MakeRect(10, 0, 5, 5)), Rect{});
  EXPECT_EQ(IntersectionRect(MakeRect(0, 0, 10, 10), MakeRect(20, 20, 5, 5)), Rect{});
}

TEST(IsEmptyRect, WidthOrHeightNotPositive) {
  EXPECT_TRUE(IsEmptyRect(MakeRect(3, 3, 0, 5)));
  EXPECT_TRUE(IsEmptyRect(MakeRect(3, 3, 5, -1)));
  // Only a width or height at or below zero is empty; half a point is not.
  EXPECT_FALSE(IsEmptyRect(MakeRect(3, 3, 0.5, 0.5)));
}

TEST(TrimWhitespaceAndNewlines, RemovesUnicodeSpaceAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  hello \n", "hello"},
      {"\t\r\n", ""},
      {"a b", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xe2\x80\xa8y z\xe2\x80\xa9", "y z"},  // line and paragraph separators
      {"\xc3\xa9 ", "\xc3\xa9"},               // a letter outside ASCII stays
  };
  for (const auto& c : cases) EXPECT_EQ(TrimWhitespaceAndNewlines(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace addon::platform
