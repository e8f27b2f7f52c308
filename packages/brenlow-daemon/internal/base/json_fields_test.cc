#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"

namespace brenlow::base::json {
namespace {

// The table decoder as its callers use it: the channel's messages, the registration reply's
// entries and the app-server's nested ids.
TEST(DecodeTextFields, FillsTheTableAndStopsAtTheFirstMemberThatIsNotText) {
  struct Case {
    std::string json;
    std::string a, b;       // the fields after decoding, from "keep-a" and "keep-b"
    std::string bad, kind;  // the field that stopped it and its value's kind; empty: none
  } cases[] = {
      {R"({"a":"x","b":"y"})", "x", "y", "", ""},
      {R"({"A":"x","other":[1]})", "x", "keep-b", "", ""},            // case-insensitive, extras
      {R"({"a":"exact","A":"folded"})", "folded", "keep-b", "", ""},  // the last match counts
      {R"({"a":"first","a":"last"})", "last", "keep-b", "", ""},      // the last duplicate counts
      {R"({"a":null,"b":"y"})", "keep-a", "y", "", ""},               // null leaves a field
      {R"({})", "keep-a", "keep-b", "", ""},
      {R"({"a":"x","b":5})", "x", "keep-b", "b", "number"},        // earlier fields are stored
      {R"({"a":true,"b":"y"})", "keep-a", "keep-b", "a", "bool"},  // later ones are not
      {R"({"B":{},"a":"x"})", "x", "keep-b", "b", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = Parse(c.json);
    ASSERT_FALSE(v.err);
    std::string a = "keep-a", b = "keep-b";
    FieldMismatch bad = DecodeTextFields(v.value, {{"a", &a}, {"b", &b}});
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(static_cast<bool>(bad), !c.bad.empty());
    EXPECT_EQ(bad.name, c.bad);
    EXPECT_EQ(bad ? KindName(*bad.value) : "", c.kind);
  }
  EXPECT_EQ(UnmarshalError("number", "value of type string (field r.a)").Message(),
            "json: cannot unmarshal number into value of type string (field r.a)");
}

}  // namespace
}  // namespace brenlow::base::json
