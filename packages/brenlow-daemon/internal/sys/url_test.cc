#include "internal/sys/url.h"

#include <gtest/gtest.h>

#include <string>

namespace brenlow::sys {
namespace {

// One scheme reading for the parser, the HTTPS requests' checks and the release base.
TEST(URLScheme, ALetterThenSchemeCharactersUpToTheFirstColon) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"https://h/x", "https"},
      {"HtTpS://h", "https"},
      {"a1+-.:x", "a1+-."},
      {"mailto:a@b", "mailto"},
      {"", ""},
      {":x", ""},
      {"1a:x", ""},           // starts with a digit
      {"a b:x", ""},          // a blank is no scheme character
      {"h.example/x:8", ""},  // "/" before the colon
      {"x#a:b", ""},          // a fragment before the colon
      {"h.example", ""},
      {"\xc4\xb1https:x", ""},  // non-ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(URLScheme(c.raw), c.want) << c.raw;
}

// The plain rule is what requests and redirects are held to; the one with the host part is the
// release base's.
TEST(IsHttps, TheSchemeAndForABaseAddressAHostPart) {
  struct Case {
    std::string url;
    bool https, base;
  } cases[] = {
      {"https://x.example/rel", true, true},
      {"HTTPS://x", true, true},
      {"https:///x", true, true},
      {"https://", true, false},
      {"https:", true, false},
      {"https:x.example", true, false},
      {"https:/x.example", true, false},
      {"http://x.example", false, false},
      {"httpsx://x", false, false},
      {"xhttps://x", false, false},
      {" https://x", false, false},
      {"x.example/https://", false, false},
      {"ftp://x", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHttps(c.url), c.https) << c.url;
    EXPECT_EQ(IsHttps(c.url, /*need_authority=*/true), c.base) << c.url;
  }
}

TEST(ParseURL, SplitsTheAddressAndWritesItAgain) {
  auto u = ParseURL("HTTPS://u@h:1/p%20q/%2F?x=1&y#f");
  ASSERT_FALSE(u.err) << u.err.Message();
  EXPECT_EQ(u.value.Scheme, "https");
  EXPECT_EQ(u.value.User, "u");
  EXPECT_EQ(u.value.Host, "h:1");
  EXPECT_EQ(u.value.Path, "/p q//");
  EXPECT_EQ(u.value.RawPath, "/p%20q/%2F");
  EXPECT_EQ(u.value.RawQuery, "x=1&y");
  EXPECT_EQ(u.value.Fragment, "f");
  EXPECT_EQ(u.value.String(), "https://u@h:1/p%20q/%2F?x=1&y#f");

  auto opaque = ParseURL("mailto:a@b");
  ASSERT_FALSE(opaque.err);
  EXPECT_EQ(opaque.value.Scheme, "mailto");
  EXPECT_EQ(opaque.value.Opaque, "a@b");

  struct Case {
    std::string raw, err;
  } failures[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1a:x", R"(parse "1a:x": first path segment in URL cannot contain colon)"},
      {"https://h:x/", R"(parse "https://h:x/": invalid port ":x" after host)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://h/%g0", R"(parse "https://h/%g0": invalid URL escape "%g0")"},
      {"https://h/\x7f", R"(parse "https://h/\x7f": net/url: invalid control character in URL)"},
  };
  for (const auto& c : failures) EXPECT_EQ(ParseURL(c.raw).err.Message(), c.err) << c.raw;
}

}  // namespace
}  // namespace brenlow::sys
