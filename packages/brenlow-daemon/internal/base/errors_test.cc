/*
 * Tests error chains: messages built by nested Wrap, typed nodes found through As, sentinels
 * matched by node identity rather than text, and how an empty Error behaves.
 */
#include "internal/base/errors.h"

#include <gtest/gtest.h>

namespace brenlow::base {
namespace {

// One shared node; every copy points at it, and that pointer is what Is and == compare.
const Error ErrSentinel = New("sentinel");

class TypedError : public ErrorNode {
 public:
  explicit TypedError(int code) : ErrorNode("typed " + std::to_string(code), nullptr), code(code) {}
  int code;
};

TEST(Errors, WrappingKeepsTheCauseInspectable) {
  Error typed = MakeError<TypedError>(401);
  Error chain = Wrap("acp session/prompt", Wrap("dial", typed));
  // Each Wrap prepends its context and ": ", so two wraps give three parts.
  EXPECT_EQ(chain.Message(), "acp session/prompt: dial: typed 401");
  EXPECT_EQ(chain.Unwrap().Message(), "dial: typed 401");
  ASSERT_NE(As<TypedError>(chain), nullptr);
  EXPECT_EQ(As<TypedError>(chain)->code, 401);
  EXPECT_TRUE(Is(chain, typed));
  EXPECT_FALSE(Is(chain, ErrSentinel));

  Error custom = WrapMessage("not writable: /x (denied)", ErrSentinel);
  EXPECT_EQ(custom.Message(), "not writable: /x (denied)");
  // Is follows the cause that WrapMessage kept, though the sentinel's text is absent from the
  // message.
  EXPECT_TRUE(Is(Wrap("install", custom), ErrSentinel));
}

TEST(Errors, SentinelsCompareByIdentityNotText) {
  Error copy = ErrSentinel;
  EXPECT_TRUE(Is(copy, ErrSentinel));
  EXPECT_EQ(copy, ErrSentinel);
  Error lookalike = New("sentinel");
  // Same text, different node, so no match.
  EXPECT_FALSE(Is(lookalike, ErrSentinel));
  EXPECT_FALSE(lookalike == ErrSentinel);
  EXPECT_EQ(As<TypedError>(lookalike), nullptr);
}

TEST(Errors, NoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(Wrap("ctx", none));  // wrapping nothing gives nothing
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(none, ErrSentinel));
  EXPECT_EQ(Errorf("{} must be {}", "x", 3).Message(), "x must be 3");
  Result<int> r{7, {}};
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace brenlow::base
