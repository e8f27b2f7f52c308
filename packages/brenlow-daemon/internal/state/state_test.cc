/*
 * Exercises Dir by setting HOME in the test process, covering lexical cleaning and the
 * missing-HOME error.
 */
#include "internal/state/state.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brenlow::state {
namespace {

TEST(StateDir, JoinsAndCleansHome) {
  // Cleaning runs after the join: "/Users/./ann/../bob" drops "." and pops "ann"; rooted "/.."
  // stays at root; relative ".." survives.
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/ann", "/Users/ann/.velmora"},
      {"/Users/ann/", "/Users/ann/.velmora"},
      {"//Users//ann//", "/Users/ann/.velmora"},
      {"/Users/./ann/../bob", "/Users/bob/.velmora"},
      {"/", "/.velmora"},
      {"/..", "/.velmora"},
      {"rel/home", "rel/home/.velmora"},
      {"../x", "../x/.velmora"},
  };
  for (const auto& [home, want] : cases) {
    setenv("HOME", home, 1);
    auto [dir, err] = Dir();
    ASSERT_FALSE(err);
    EXPECT_EQ(dir, want) << home;
  }
}

TEST(StateDir, MissingHome) {
  // Unset and empty HOME must fail identically, with an empty path.
  for (bool empty : {false, true}) {
    if (empty) {
      setenv("HOME", "", 1);
    } else {
      unsetenv("HOME");
    }
    auto [dir, err] = Dir();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "$HOME is not defined");
    EXPECT_EQ(dir, "");
  }
}

}  // namespace
}  // namespace brenlow::state
