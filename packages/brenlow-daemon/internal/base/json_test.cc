/*
 * Tests the daemon's JSON layer against the behaviour of Go's encoding/json. The parser is checked
 * through Parse and Valid: exact error wording, escape decoding, raw spans back into the received
 * text, exact and case-folding lookup, and strict numeric reads. The writers are checked too:
 * Encode, EncodeChecked, EncodeAsAny, Compact, QuoteString and the Append/Size pair. Parsed values
 * share one document that stays alive while any value taken from it does, so several tests drop
 * the original tree and then read copies, on other threads or on a small stack. A seeded Generator
 * builds and mutates documents for a final comparison with nlohmann::json that tolerates only the
 * differences OnlyGoAccepts and OnlyOracleAccepts explain.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brenlow::base::json {
namespace {

using namespace std::string_literals;

// Parses text and records a non-fatal failure naming the input and the error message; the test
// goes on with whatever value the failed Result holds, moved out so the caller owns it.
Value MustParse(std::string_view text) {
  Result<Value> r = Parse(text);
  // EXPECT rather than ASSERT because gtest's ASSERT macros return void and cannot be used in a
  // function that returns a Value.
  EXPECT_TRUE(r.ok()) << text << ": " << r.err.Message();
  return std::move(r.value);
}

// Every case must fail with exactly the listed message, the error must be a SyntaxError, and Valid
// must agree with Parse.
TEST(JsonParse, ErrorsReadAsGoReportsThem) {
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"// c\n{}", "invalid character '/' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"\x00"s, R"(invalid character '\x00' looking for beginning of value)"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", R"(invalid character '"' after object key:value pair)"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
  };
  for (const Case& c : cases) {
    Result<Value> r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err.Message(), c.message) << c.in;
    EXPECT_NE(As<SyntaxError>(r.err), nullptr);
    EXPECT_FALSE(Valid(c.in)) << c.in;
  }
  // In "[1, 2 x]" the 'x' sits at zero-based index 6 ('[' is 0 and the space before 'x' is 5),
  // which is the offset the SyntaxError must report.
  const Error err = Parse("[1, 2 x]").err;
  const SyntaxError* e = As<SyntaxError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset(), 6u);
}

// Each input must parse to the listed type and pass Valid; "1e400" is a Number here even though no
// double can hold it.
TEST(JsonParse, ValidDocumentsAndTheirTypes) {
  struct Case {
    std::string in;
    Type type;
  };
  const Case cases[] = {
      {"null", Type::Null},
      {" true ", Type::Bool},
      {"false", Type::Bool},
      {"0", Type::Number},
      {"-0", Type::Number},
      {"-0.0e-0", Type::Number},
      {"1E+2", Type::Number},
      {"1e400", Type::Number},
      {"\"\"", Type::String},
      {"[]", Type::Array},
      {"[[],{}]", Type::Array},
      {"{}", Type::Object},
      {"\n{\"a\":{}}\r\n", Type::Object},
  };
  for (const Case& c : cases) {
    Result<Value> r = Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.Message();
    EXPECT_EQ(r.value.type(), c.type) << c.in;
    EXPECT_TRUE(Valid(c.in)) << c.in;
  }
}

TEST(JsonParse, StringsDecodeEscapesAndRepairBadText) {
  // U+FFFD in UTF-8: every unpaired surrogate escape and every byte that cannot start or continue
  // a valid sequence is replaced by it.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\u0041\n\/\"\\\b\f\r\t")", "aA\n/\"\\\b\f\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\ud800x")", fffd + "x"},
      {"\"a\xff"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xe2\x82\"", fffd + fffd},                        // truncated sequence: each byte
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},             // encoded surrogate
      {"\"\xc0\xaf\"", fffd + fffd},                        // overlong
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\"é😀\x7f\"", "é😀\x7f"},
      {"\"" + fffd + "\"", fffd},
  };
  for (const Case& c : cases) {
    Value v = MustParse(c.in);
    ASSERT_TRUE(v.GetString()) << c.in;
    EXPECT_EQ(*v.GetString(), c.want) << c.in;
    // raw() keeps the received text, escapes and invalid bytes included, whatever the decoded
    // string became.
    EXPECT_EQ(v.raw(), c.in);
  }
}

// Decoded strings, keys included, wait in one scratch buffer until the tree is built: many of them,
// enough to grow it several times, each land where they belong, and a failed parse before leaves
// nothing behind.
TEST(JsonParse, ManyDecodedStringsLandInTheirPlaces) {
  std::string doc = "{";
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    doc += (i ? ","s : ""s) + "\"k\\u00e9" + n + "\": [\"" + std::string(40, 'v') + "\\n" + n +
           "\", \"plain" + n + "\"]";
    want.emplace_back("k\xc3\xa9" + n, std::string(40, 'v') + "\n" + n);
  }
  doc += "}";
  // The same document without its closing brace fails, so the good parse that follows runs after a
  // failed one that had already decoded nearly every string.
  EXPECT_FALSE(Parse(doc.substr(0, doc.size() - 1)).ok());
  const Value v = MustParse(doc);
  ASSERT_EQ(v.GetMembers()->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Member& m = (*v.GetMembers())[i];
    EXPECT_EQ(m.first, want[i].first);
    const Items* items = m.second.GetArray();
    ASSERT_TRUE(items && items->size() == 2) << m.second.raw();
    EXPECT_EQ(*items->front().GetString(), want[i].second);
    EXPECT_EQ(items->back().raw(), "\"plain" + std::to_string(i) + "\"");
    // Get hands back a pointer to the member's own value inside the tree, not to a copy.
    EXPECT_EQ(v.Get(want[i].first), &m.second);
  }
}

// Containers built in code own their elements while parsed ones share their document's; trees that
// mix both copy, move and die cleanly (the sanitizer runs check the memory).
TEST(JsonParse, BuiltAndParsedContainersMix) {
  Value parsed = MustParse(R"({"a": [1, {"b": "c"}]})");
  // The array mixes a built number, a copy of a parsed array, and a built record that holds the
  // whole parsed tree.
  std::vector<Value> items{Value(1), *parsed.Get("a"), Value::Record({{"x", parsed}})};
  Value built = Value::Array(std::move(items));
  Value copy = built;
  Value moved = std::move(built);
  parsed = Value();  // the document lives on in the values taken from it
  const std::string want = R"([1,[1,{"b":"c"}],{"x":{"a":[1,{"b":"c"}]}}])";
  EXPECT_EQ(Encode(copy), want);
  EXPECT_EQ(Encode(moved), want);
  // Inside a built array a parsed element still reports its original spacing through raw(), while
  // Encode writes it compact.
  EXPECT_EQ(copy.GetArray()->at(1).raw(), R"([1, {"b": "c"}])");
  // at() on the items is bounds-checked: index 3 of a three-element array throws
  // std::out_of_range.
  EXPECT_THROW(copy.GetArray()->at(3), std::out_of_range);
  moved = moved.GetArray()->at(2);  // assigned from inside itself
  EXPECT_EQ(Encode(moved), R"({"x":{"a":[1,{"b":"c"}]}})");
  // The right side is reached through copy itself, so the assignment must take its value before
  // copy's old contents are released.
  copy = *copy.GetArray()->at(2).Get("x");
  EXPECT_EQ(copy.raw(), R"({"a": [1, {"b": "c"}]})");
}

TEST(JsonParse, RawSpansAreTheReceivedText) {
  const std::string in =
      " {\"id\" : 7 ,\"result\": { \"a\" : [ 1 ,2 ] ,\"b\":{} } , \"error\":null,"
      " \"s\": \"x\\u0041\" ,\"n\": -1.50e+3, \"t\":true } ";
  Value v = MustParse(in);
  // The span of the top-level value leaves out the surrounding whitespace: substr(1, size - 2)
  // drops the single space at each end.
  EXPECT_EQ(v.raw(), in.substr(1, in.size() - 2));
  const Value* result = v.Get("result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->raw(), "{ \"a\" : [ 1 ,2 ] ,\"b\":{} }");
  EXPECT_EQ(result->Get("a")->raw(), "[ 1 ,2 ]");
  EXPECT_EQ(result->Get("b")->raw(), "{}");
  EXPECT_EQ(v.Get("id")->raw(), "7");
  // raw() keeps the escape as written while GetString returns the decoded "xA".
  EXPECT_EQ(v.Get("s")->raw(), "\"x\\u0041\"");
  EXPECT_EQ(*v.Get("s")->GetString(), "xA");
  EXPECT_EQ(v.Get("n")->raw(), "-1.50e+3");
  EXPECT_EQ(v.Get("t")->raw(), "true");
  ASSERT_NE(v.Get("error"), nullptr);  // present although null
  EXPECT_TRUE(v.Get("error")->IsNull());
  EXPECT_EQ(v.Get("error")->raw(), "null");
  // An absent key gives nullptr, unlike "error", which is present and holds null.
  EXPECT_EQ(v.Get("missing"), nullptr);

  // Copies share the span; concurrent first reads agree.
  Value copy = *result;
  // Four threads call raw() on one shared copy at the same time; each must see exactly the
  // original's span.
  std::vector<std::thread> threads;
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = copy.raw(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, result->raw());

  const Value built_number(int64_t{5}), built_record = Value::Record({{"a", 1}});
  const Value raw_text = Value::Raw(" [1, 2] ");
  // Values built in code have no received text, so raw() is empty for them; Value::Raw keeps its
  // text, outer spaces included.
  EXPECT_EQ(built_number.raw(), "");
  EXPECT_EQ(built_record.raw(), "");
  EXPECT_EQ(raw_text.raw(), " [1, 2] ");
}

// Values inside a parsed tree share its text: copies taken out of it, and the tree moved elsewhere,
// keep their spans after the original is gone.
TEST(JsonParse, SpansOutliveTheTreeTheyCameFrom) {
  // Declared outside the block so that they outlive both the tree and the Raw value they are taken
  // from.
  Value part, moved, raw_copy;
  {
    Value tree = MustParse(R"({"a": {"b": [1, "x\u0041"]}, "c": "d"})");
    part = *tree.Get("a");
    // After the move the inner block ends, and moved is the only holder of the whole tree besides
    // part.
    moved = std::move(tree);
    Value raw = Value::Raw(R"( {"k": [true] } )");
    // A Raw value supports Get like a parsed one, and the copied member keeps its span after raw
    // is destroyed.
    raw_copy = *raw.Get("k");
    EXPECT_EQ(raw.raw(), R"( {"k": [true] } )");
  }
  EXPECT_EQ(part.raw(), R"({"b": [1, "x\u0041"]})");
  EXPECT_EQ(part.Get("b")->GetArray()->at(1).raw(), R"("x\u0041")");
  EXPECT_EQ(*part.Get("b")->GetArray()->at(1).GetString(), "xA");
  EXPECT_EQ(moved.Get("a")->Get("b")->raw(), R"([1, "x\u0041"])");
  EXPECT_EQ(moved.raw(), R"({"a": {"b": [1, "x\u0041"]}, "c": "d"})");
  EXPECT_EQ(raw_copy.raw(), "[true]");
  // Encode writes the decoded string ("xA"), not the escape kept in raw().
  EXPECT_EQ(Encode(part), R"({"b":[1,"xA"]})");
}

// Every text a read returns is a view: of a parsed value, into the document, which lives as long
// as any value sharing it (not into the caller's input); of a built value, into the value itself,
// whose copies and moves carry their own. Read here after everything else is gone, so that a view
// into freed memory shows under the address sanitizer.
TEST(JsonParse, ViewsLiveAsLongAsAValueSharingTheDocument) {
  Value part;
  {
    std::string input = R"({"plain": {"k\u00e9y": "x\"y", "n": -1.5e3, "s": "abc", "e": []}})";
    Value tree = MustParse(input);
    part = *tree.Get("plain");
    input.assign(input.size(), '#');  // the caller's text changes: the views do not
  }
  const Members& members = *part.GetMembers();
  ASSERT_EQ(members.size(), 4u);
  const std::string_view keys[] = {"k\xc3\xa9y", "n", "s", "e"};  // the first one decoded
  for (size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].first, keys[i]);
  EXPECT_EQ(*members[0].second.GetString(), "x\"y");
  EXPECT_EQ(members[0].second.raw(), R"("x\"y")");
  // text() of a number is its literal as written; text() of a string is the decoded content
  // without quotes.
  EXPECT_EQ(members[1].second.text(), "-1.5e3");
  EXPECT_EQ(members[1].second.raw(), "-1.5e3");
  EXPECT_EQ(members[2].second.text(), "abc");
  EXPECT_EQ(members[2].second.raw(), R"("abc")");
  EXPECT_EQ(members[3].second.raw(), "[]");
  EXPECT_EQ(part.raw(), R"({"k\u00e9y": "x\"y", "n": -1.5e3, "s": "abc", "e": []})");

  // Built values: keys and texts are copied in, short texts kept inside the value and longer ones
  // beside it; both survive copies and moves of the value after the original is gone.
  const std::string texts[] = {"", "twelve bytes", "thirteen byte", std::string(300, 'z')};
  for (const std::string& t : texts) {
    Value copy, moved;
    {
      std::string key = "key:" + t;
      Value built = Value::Record({{key, t}, {"n", int64_t{-1234567890123}}});
      // Overwriting the caller's key after the record is built checks that the record copied it.
      key.assign(key.size(), '#');
      copy = built;
      moved = std::move(built);
    }
    for (const Value* v : {&copy, &moved}) {
      ASSERT_EQ(v->GetMembers()->size(), 2u) << t;
      EXPECT_EQ(v->GetMembers()->front().first, "key:" + t);
      EXPECT_EQ(*v->Get("key:" + t)->GetString(), t);
      // text() of a built integer is its decimal form, sign included.
      EXPECT_EQ(v->Get("n")->text(), "-1234567890123");
      EXPECT_EQ(Encode(*v), R"({"key:)" + t + R"(":")" + t + R"(","n":-1234567890123})");
    }
  }
}

// The reads that hand out views or pointers into a value are refused on a temporary, whose
// document would be gone before the view is used: json::Parse(x).value.GetString() and the like
// do not compile. On a named value they do.
template <typename T>
concept AnyViewReadOnTemporary = requires(const T&& v) {
  // Each alternative holds if that read accepts a const rvalue Value. The static_assert below
  // needs every one to be false, so none of the seven reads may be callable on a const rvalue.
  std::move(v).GetString();
}
|| requires(const T&& v) { std::move(v).text(); }
|| requires(const T&& v) { std::move(v).raw(); }
|| requires(const T&& v) { std::move(v).GetArray(); }
|| requires(const T&& v) { std::move(v).GetMembers(); }
|| requires(const T&& v) { std::move(v).Get(""); }
|| requires(const T&& v) { std::move(v).Field(""); };
template <typename T>
concept AllViewReadsOnNamedValue = requires(const T& v) {
  // The same seven reads must all compile on a const lvalue, so the restriction leaves ordinary
  // use alone.
  v.GetString();
  v.text();
  v.raw();
  v.GetArray();
  v.GetMembers();
  v.Get("");
  v.Field("");
};
static_assert(!AnyViewReadOnTemporary<Value>);
static_assert(AllViewReadsOnNamedValue<Value>);

// Copies of a document's parts are taken and dropped on several threads while the tree itself goes
// away: each copy holds the document, and the last one out takes it apart.
TEST(JsonParse, CopiesOfOneDocumentLiveOnOtherThreads) {
  // The tree lives on the heap so that reset() can destroy it while the threads still run.
  auto tree = std::make_unique<Value>(MustParse(R"({"a": {"b": ["held outside the value", 2]}})"));
  // part is copied before any thread starts, so each thread only copies from a value that is
  // already complete.
  const Value part = *tree->Get("a");
  std::vector<std::thread> threads;
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&part, &seen, i] {
      for (int k = 0; k < 100; ++k) {
        const Value copy = part;
        const Value inner = copy.Get("b")->GetArray()->at(0);
        // The string and the span are copied into a std::string while copy and inner are alive;
        // each thread overwrites seen[i] a hundred times and only the last result is checked.
        seen[i] = std::string(*inner.GetString()) + "|" + std::string(copy.raw());
      }
    });
  }
  // The tree goes away while the threads may still hold copies, so the last reference to the
  // document can be dropped on any of the five threads.
  tree.reset();
  for (auto& t : threads) t.join();
  for (const auto& s : seen)
    EXPECT_EQ(s, R"(held outside the value|{"b": ["held outside the value", 2]})");
}

TEST(JsonParse, NestingIsLimitedAndDeepValuesAreSafe) {
  // nest(n) gives n opening and n closing brackets, for example nest(2) is "[[]]"; 10000 levels is
  // the most the parser accepts.
  const auto nest = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Result<Value> ok = Parse(nest(10000));
  ASSERT_TRUE(ok.ok()) << ok.err.Message();
  EXPECT_EQ(Encode(ok.value), nest(10000));
  Value copy = ok.value;  // copies and destruction of deep values
  EXPECT_EQ(Compact(nest(10000)), nest(10000));

  // One level more fails with a depth error that names the opening bracket that went too deep.
  Result<Value> deep = Parse(nest(10001));
  EXPECT_EQ(deep.err.Message(), "invalid character '[' exceeded max depth");
  std::string objects;
  // The object chain is never closed, yet the depth error wins over end of input because it is met
  // at the 10001st '{' before the text runs out.
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  EXPECT_EQ(Parse(objects).err.Message(), "invalid character '{' exceeded max depth");
  EXPECT_FALSE(Valid(nest(10001)));
}

// Runs fn on a thread with a stack of the given size (secondary threads get 512 KiB by default on
// some systems) and waits for it.
void OnSmallStack(size_t stack_bytes, void (*fn)()) {
  // Sets a stack size on the attributes; an ASSERT failure here returns from this void function
  // before any thread is made.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t t;
  // The capture-less lambda converts to the plain function pointer pthread_create needs; fn
  // travels through the void* argument and is cast back inside.
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* f) -> void* {
                  reinterpret_cast<void (*)()>(f)();
                  return nullptr;
                },
                reinterpret_cast<void*>(fn)),
            0);
  // The attributes are no longer needed once the thread exists, and the join makes the EXPECTs
  // inside fn complete before the test ends.
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

// A reply that echoes a request id nested as deep as the parser allows, built the way a reader
// thread builds it, copies included.
TEST(JsonParse, DeepValuesCopyAndDieOnASmallStack) {
  // 512 << 10 is 524288 bytes, 512 KiB.
  OnSmallStack(512 << 10, [] {
    // 9999 arrays around one object make 10000 levels, the parser's limit as the nesting test
    // shows.
    const std::string id = std::string(9999, '[') + "{\"a\":1}" + std::string(9999, ']');
    Value raw = Value::Raw(id);
    Value copy = raw;
    Value assigned;
    assigned = copy;
    // Map sorts its keys, so "id", "jsonrpc" and "result" come out in that order, and the Raw id
    // has no whitespace for Compact to remove.
    Value reply = Value::Map({{"id", raw}, {"jsonrpc", "2.0"}, {"result", assigned}});
    EXPECT_EQ(Encode(reply), "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":" + id + "}");
    Result<Value> parsed = Parse(id);
    ASSERT_TRUE(parsed.ok());
    Value parsed_copy = parsed.value;
    EXPECT_EQ(Encode(parsed_copy), id);
  });
}

TEST(JsonParse, NestedSpansDoNotCopyTheInputPerLevel) {
  // 2000 levels around a 4 MiB string: a copy per level would be 8 GB.
  const std::string big(4 << 20, 'x');
  // 2000 brackets around one string of 4 MiB (4 << 20 bytes), about 4 MiB of input in all.
  const std::string in = std::string(2000, '[') + "\"" + big + "\"" + std::string(2000, ']');
  Value v = MustParse(in);
  const Value* inner = &v;
  while (inner->IsArray()) inner = &inner->GetArray()->at(0);
  EXPECT_EQ(inner->GetString()->size(), big.size());
  // The top-level span covers the whole input, as no whitespace surrounds it.
  EXPECT_EQ(v.raw().size(), in.size());
}

// Get compares keys byte for byte; Field folds case, and where several keys fold together or
// repeat, the later one in the document is the one found.
TEST(JsonLookup, GetIsExactAndFieldFoldsCase) {
  Value v = MustParse(
      R"({"id":1,"ID":2,"Name":"a","name":"b","\u212a":3,"ſ":4,"Straße":5,"Σ":6,"ǅ":7,"dup":8,"dup":9})");
  struct Case {
    std::string name;
    std::optional<int64_t> get, field;
  };
  // "STRASSE" finds nothing while "STRAßE" finds 5: folding maps one character to one character
  // and never expands "ß" to "SS".
  const Case cases[] = {
      {"id", 1, 2},  // the later "ID" goes to the same field and overwrites
      {"ID", 2, 2},
      {"Id", std::nullopt, 2},
      {"k", std::nullopt, 3},  // Kelvin sign
      {"K", std::nullopt, 3},
      {"\u212a", 3, 3},
      {"S", std::nullopt, 4},  // long s
      {"STRASSE", std::nullopt, std::nullopt},
      {"STRAßE", std::nullopt, 5},
      {"ς", std::nullopt, 6},  // final sigma, sigma and capital sigma are one class
      {"σ", std::nullopt, 6},
      {"ǆ", std::nullopt, 7},
      {"Ǆ", std::nullopt, 7},
      {"dup", 9, 9},
      {"x", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Value* g = v.Get(c.name);
    const Value* f = v.Field(c.name);
    EXPECT_EQ(g ? g->GetInt64() : std::nullopt, c.get) << c.name;
    EXPECT_EQ(f ? f->GetInt64() : std::nullopt, c.field) << c.name;
  }
  // Both "Name" and "name" fold to "NAME"; the later member, "b", is returned.
  const Value* name = v.Field("NAME");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name->GetString(), "b");
  const Value array = MustParse("[1]"), string = MustParse("\"a\"");
  // Lookups on values that are not objects give nullptr instead of failing.
  EXPECT_EQ(array.Get("0"), nullptr);
  EXPECT_EQ(string.Field("a"), nullptr);
}

TEST(JsonTypes, ReadsAreStrict) {
  struct Case {
    std::string in;
    std::optional<int64_t> i;
    std::optional<double> d;
  };
  // GetInt64 accepts only integer literals that fit in int64; "1.0" and "1e2" give nullopt though
  // their values are whole. GetDouble gives nullopt only for non-numbers and for overflow.
  const Case cases[] = {
      {"0", 0, 0.0},
      {"-0", 0, -0.0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807.0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"-9223372036854775809", std::nullopt, -9223372036854775809.0},
      {"1.0", std::nullopt, 1.0},
      {"1e2", std::nullopt, 100.0},
      {"1.5", std::nullopt, 1.5},
      {"1e400", std::nullopt, std::nullopt},  // beyond the double range: Go fails
      {"-1e400", std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, 0.0},  // too small: reads as zero
      {"\"1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Value v = MustParse(c.in);
    EXPECT_EQ(v.GetInt64(), c.i) << c.in;
    EXPECT_EQ(v.GetDouble(), c.d) << c.in;
  }
  // "-0" reads back as negative zero, not zero.
  EXPECT_TRUE(std::signbit(*MustParse("-0").GetDouble()));
  Value n = MustParse("1");
  EXPECT_EQ(n.GetBool(), std::nullopt);
  EXPECT_EQ(n.GetString(), std::nullopt);
  EXPECT_EQ(n.GetArray(), nullptr);
  EXPECT_EQ(n.GetMembers(), nullptr);
  const Value object = MustParse("{}"), array = MustParse("[]");
  EXPECT_EQ(object.GetArray(), nullptr);
  EXPECT_EQ(array.GetMembers(), nullptr);
  EXPECT_EQ(MustParse("false").GetBool(), false);
  EXPECT_EQ(Value(int64_t{-3}).GetInt64(), -3);
  EXPECT_EQ(Value(2.5).GetDouble(), 2.5);
}

// Absent and null members leave the target untouched and succeed; a member of the wrong type fails
// and also leaves it untouched; a member of the right type is written.
TEST(JsonTypes, DecodeHelpersFollowRecordFieldRules) {
  Value v = MustParse(R"({"s":"x","b":true,"i":-4,"d":0.5,"n":null,"w":[1],"f":1.5})");
  std::string s = "keep";
  bool b = false;
  int64_t i = 9;
  double d = 9;
  // absent and null leave the target as it is
  for (const char* name : {"missing", "n"}) {
    EXPECT_TRUE(DecodeString(v.Get(name), s));
    EXPECT_TRUE(DecodeBool(v.Get(name), b));
    EXPECT_TRUE(DecodeInt64(v.Get(name), i));
    EXPECT_TRUE(DecodeDouble(v.Get(name), d));
  }
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(b, false);
  EXPECT_EQ(i, 9);
  EXPECT_EQ(d, 9);
  // wrong types fail and leave the target as it is
  EXPECT_FALSE(DecodeString(v.Get("w"), s));
  EXPECT_FALSE(DecodeBool(v.Get("s"), b));
  // 1.5 cannot go into an int64, so DecodeInt64 fails on it.
  EXPECT_FALSE(DecodeInt64(v.Get("f"), i));
  EXPECT_FALSE(DecodeInt64(v.Get("s"), i));
  EXPECT_FALSE(DecodeDouble(v.Get("b"), d));
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(b, false);
  EXPECT_EQ(i, 9);
  EXPECT_EQ(d, 9);
  EXPECT_TRUE(DecodeString(v.Get("s"), s));
  EXPECT_TRUE(DecodeBool(v.Get("b"), b));
  EXPECT_TRUE(DecodeInt64(v.Get("i"), i));
  EXPECT_TRUE(DecodeDouble(v.Get("d"), d));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(b, true);
  EXPECT_EQ(i, -4);
  EXPECT_EQ(d, 0.5);
  // DecodeDouble takes an integer literal, so -4 becomes -4.0.
  EXPECT_TRUE(DecodeDouble(v.Get("i"), d));
  EXPECT_EQ(d, -4);

  Value o = MustParse(R"({"o":{"k":1},"n":null,"a":[]})");
  // DecodeObject writes a pointer into the tree, so it is only usable while o is alive.
  const Value* obj = nullptr;
  EXPECT_TRUE(DecodeObject(o.Get("missing"), obj));
  EXPECT_TRUE(DecodeObject(o.Get("n"), obj));
  EXPECT_EQ(obj, nullptr);
  // An array is not an object: the call fails and the pointer stays null.
  EXPECT_FALSE(DecodeObject(o.Get("a"), obj));
  EXPECT_EQ(obj, nullptr);
  EXPECT_TRUE(DecodeObject(o.Get("o"), obj));
  EXPECT_EQ(obj, o.Get("o"));
}

TEST(JsonWrite, StringsAreEscapedAsGoWritesThem) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\u0008\u000c\u0001\u001f")"},
      {"\0"s, R"("\u0000")"},
      {"\"\\/", R"("\"\\/")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"é😀\x7f\xef\xbf\xbd", "\"é😀\x7f\xef\xbf\xbd\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteString(c.in), c.want) << c.in;
    // Encoding a string Value must give the same text as QuoteString.
    EXPECT_EQ(Encode(Value(c.in)), c.want) << c.in;
    // Appended after what a buffer holds, in exactly the size measured beforehand; also past the
    // sixteen-byte runs of the fast scan.
    for (const std::string& in : {c.in, std::string(37, 'x') + c.in + std::string(21, '&')}) {
      std::string out = "{";
      AppendString(out, in);
      EXPECT_EQ(out, "{" + QuoteString(in)) << in;
      // StringSize must equal the quoted length exactly; out.size() - 1 drops the leading "{". The
      // padded input adds 37 bytes in front and 21 '&' behind, each '&' growing to six bytes.
      EXPECT_EQ(StringSize(in), out.size() - 1) << in;
    }
  }
}

// A text cut where no character can straddle the cut is written piece by piece as it is written
// whole: at every such cut of a text with escapes, characters of two to four bytes, U+2028 and
// bytes that are not UTF-8 (among them a run of continuation bytes).
TEST(JsonWrite, StringContentCutWhereNoCharacterStraddles) {
  // Fifty bytes holding escapes, two-, three- and four-byte characters, U+2028, and bytes that are
  // not UTF-8 (among them five bare continuation bytes).
  const std::string text = "a<é\"😀\xe2\x80\xa8\n\xff\xe2\x82" + std::string(5, '\x80') +
                           "\xed\xa0\x80x\xc3\xa9\x01" + std::string(20, 'y') + "&";
  const std::string whole = QuoteString(text);
  // The expected content is the whole quoted text without its two quote characters.
  const std::string want = whole.substr(1, whole.size() - 2);
  // True for a continuation byte, one whose top two bits are 10.
  auto cont = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  int cuts = 0;
  for (size_t p = 0; p <= text.size(); p++) {
    // A UTF-8 character has at most three continuation bytes, so one preceded by three others
    // cannot be inside a character. In the run \xe2\x82 plus five \x80, cuts before the third,
    // fourth and fifth \x80 count as safe, which is how 3 of the 15 continuation bytes join the
    // 38.
    const bool safe =
        p == text.size() || !cont(p) || (p >= 3 && cont(p - 1) && cont(p - 2) && cont(p - 3));
    if (!safe) continue;
    cuts++;
    std::string out = "[";
    AppendStringContent(out, std::string_view(text).substr(0, p));
    AppendStringContent(out, std::string_view(text).substr(p));
    EXPECT_EQ(out, "[" + want) << "cut at " << p;
  }
  EXPECT_EQ(cuts, 38);  // all 50 places but the 12 continuation bytes that may end a character
}

// FormatNumber writes plain digits from 1e-6 up to below 1e21 and an exponent outside that range,
// with no zero padding ("1e-7"). FormatGeneral pads the exponent to two digits ("1e-07") and
// already uses it at 1e6. 123456789012345678901 is written with the shortest digits that read back
// as the same double, then zeros.
TEST(JsonWrite, NumbersAsGoWritesFloat64) {
  struct Case {
    double in;
    std::string json, general;
  };
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {3, "3", "3"},
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {0.0001, "0.0001", "0.0001"},
      {123456, "123456", "123456"},
      {1e6, "1000000", "1e+06"},
      {1234567, "1234567", "1.234567e+06"},
      {123456789, "123456789", "1.23456789e+08"},
      {1.5e-5, "0.000015", "1.5e-05"},
      {0.000001, "0.000001", "1e-06"},
      {1e-7, "1e-7", "1e-07"},
      {1.23e-7, "1.23e-7", "1.23e-07"},
      {-1e-10, "-1e-10", "-1e-10"},
      {1e-100, "1e-100", "1e-100"},
      {1e20, "100000000000000000000", "1e+20"},
      {123456789012345678901.0, "123456789012345680000", "1.2345678901234568e+20"},
      {1e21, "1e+21", "1e+21"},
      {-1e21, "-1e+21", "-1e+21"},
      {1e100, "1e+100", "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatNumber(c.in), c.json) << c.json;
    EXPECT_EQ(Encode(Value(c.in)), c.json) << c.json;
    EXPECT_EQ(FormatGeneral(c.in), c.general) << c.json;
  }
  // Integers keep every digit, including the int64 limits and the uint64 maximum.
  EXPECT_EQ(Encode(Value(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(Encode(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Encode(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(Encode(Value(-5)), "-5");
  // FormatGeneral names the values JSON cannot hold; these are the words the unsupported-value
  // errors use.
  EXPECT_EQ(FormatGeneral(std::nan("")), "NaN");
  EXPECT_EQ(FormatGeneral(-INFINITY), "-Inf");
}

// Map sorts keys bytewise, so "B" < "_" < "a" < "aa" < "b" < "é" (the lead byte of é is above
// ASCII). Record keeps insertion order, and maps nested in records are sorted on their own.
TEST(JsonWrite, RecordsKeepOrderAndMapsSortKeys) {
  const Value v = Value::Map({
      {"b", 1},
      {"a", Value::Record({{"z", true},
                           {"y", Value::Map({{"d", nullptr}, {"c", "x"}})},
                           {"x", Value::Array({1, Value::Map({{"q", 1}, {"p", 2}})})}})},
      {"é", 2},
      {"_", 3},
      {"B", 4},
      {"aa", 5},
      {"b", 6},  // a map holds a key once: the last counts
  });
  EXPECT_EQ(Encode(v),
            R"({"B":4,"_":3,"a":{"z":true,"y":{"c":"x","d":null},"x":[1,{"p":2,"q":1}]},)"
            R"("aa":5,"b":6,"é":2})");
  // An empty Map encodes as "{}".
  EXPECT_EQ(Encode(Value::Record(
                {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "m"}, {"params", Value::Map()}})),
            R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})");
  EXPECT_EQ(Encode(Value::Array()), "[]");
  EXPECT_EQ(Encode(Value()), "null");
  EXPECT_EQ(Encode(Value(false)), "false");
  // Keys are escaped like any other string.
  EXPECT_EQ(Encode(Value::Record({{"<k>", "v"}})), R"({"\u003ck\u003e":"v"})");
}

TEST(JsonWrite, ParsedValuesKeepNumberTextAndReescapeStrings) {
  EXPECT_EQ(Encode(MustParse(" [ 1.0 , 1e2 , -0, 12345678901234567890123 ] ")),
            "[1.0,1e2,-0,12345678901234567890123]");
  EXPECT_EQ(Encode(MustParse(R"( { "b" : "\u0041<\/" , "a" : {"x":[]}, "b":1 } )")),
            R"({"b":"A\u003c/","a":{"x":[]},"b":1})");
  // The decoded U+FFFD is valid text again, written as it is.
  EXPECT_EQ(Encode(MustParse("\"\xff\"")), "\"\xef\xbf\xbd\"");
}

// Compact drops whitespace outside strings and keeps escapes as written, but escapes a literal
// "<", ">" and "&", U+2028 and invalid bytes; for invalid input it returns "".
TEST(JsonWrite, RawValuesAreCompacted) {
  const Value v = Value::Record(
      {{"id", Value::Raw(" { \"a\" : [1, 2] , \"s\":\"<\\u0041 >\" } ")}, {"n", Value::Raw("7")}});
  EXPECT_EQ(Encode(v), R"({"id":{"a":[1,2],"s":"\u003c\u0041 \u003e"},"n":7})");
  // A Raw value is typed and readable like a parsed one; " 42 " reads as the integer 42.
  EXPECT_EQ(Value::Raw("[1]").type(), Type::Array);
  EXPECT_EQ(Value::Raw(" 42 ").GetInt64(), 42);

  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2]})"},
      {"\"a b\"", "\"a b\""},
      {R"("\u0041\/\"")", R"("\u0041\/\"")"},  // escapes stay as written
      {"\"<>&\"", R"("\u003c\u003e\u0026")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"\"\xff\"", R"("\ufffd")"},
      {"\n[ true ,\tnull ]\r\n", "[true,null]"},
      {"{", ""},
      {"[1,]", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.in;
}

// EncodeChecked reports the error in Go's wording and returns an empty string; the error for an
// invalid Raw comes from its compaction failing with end of input.
TEST(JsonWrite, UnencodableValuesFailWhenChecked) {
  struct Case {
    Value v;
    std::string error;
  };
  const Case cases[] = {
      {Value(std::nan("")), "json: unsupported value: NaN"},
      {Value::Array({Value(INFINITY)}), "json: unsupported value: +Inf"},
      {Value::Record({{"x", Value(-INFINITY)}}), "json: unsupported value: -Inf"},
      {Value::Record({{"id", Value::Raw("{")}}),
       "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = EncodeChecked(c.v);
    EXPECT_EQ(r.err.Message(), c.error);
    EXPECT_TRUE(r.value.empty());
    EXPECT_TRUE(Valid(Encode(c.v))) << Encode(c.v);  // written as null
  }
  Result<std::string> ok = EncodeChecked(Value::Record({{"a", 1.5}}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value, R"({"a":1.5})");
}

// EncodeAsAny rewrites the value as an untyped Go value would be written. Keys are sorted and the
// last duplicate kept ("b":3), numbers pass through a double (1e2 becomes 100), and 20-digit
// integers lose precision.
TEST(JsonWrite, EncodeAsAnyRewritesAsAnUntypedValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"b":1.50,"a":[1e2,{"y":1,"x":2}],"b":3})", R"({"a":[100,{"x":2,"y":1}],"b":3})"},
      {"12345678901234567890", "12345678901234567000"},
      {"1e-400", "0"},
      {"1e21", "1e+21"},
      {"0.0000001", "1e-7"},
      {R"("<x>")", R"("\u003cx\u003e")"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = EncodeAsAny(MustParse(c.in));
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.Message();
    EXPECT_EQ(r.value, c.want) << c.in;
  }
  // A number no double can hold fails the whole rewrite with Go's unmarshal message.
  EXPECT_EQ(EncodeAsAny(MustParse("[1e400]")).err.Message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(EncodeAsAny(Value::Raw(R"({"b":1,"a":2.0})")).value, R"({"a":2,"b":1})");
}

// --- Cross-check against an independent parser -------------------------------------------------

bool HasHugeNumber(const Value& v) {
  // A number counts as huge when GetDouble refuses it, which only happens on overflow; arrays and
  // objects are searched recursively.
  if (v.type() == Type::Number) return !v.GetDouble();
  if (v.IsArray()) {
    for (const Value& item : *v.GetArray()) {
      if (HasHugeNumber(item)) return true;
    }
  }
  if (v.IsObject()) {
    for (const Member& m : *v.GetMembers()) {
      if (HasHugeNumber(m.second)) return true;
    }
  }
  return false;
}

// Inputs both parsers take differently by design: Go reads invalid UTF-8 and lone surrogate escapes
// inside strings as U+FFFD, and numbers beyond the double range are valid JSON to Go's scanner;
// the oracle refuses all three.
bool OnlyGoAccepts(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      // any invalid sequence (Go-style check via a round trip through the writer)
      if (QuoteString(s).find("\\ufffd") != std::string::npos) return true;
      break;
    }
  }
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  // Reached only for inputs Parse accepted, so value holds the parsed tree.
  return HasHugeNumber(Parse(s).value);
}

// The oracle skips a byte order mark and takes a NUL byte as the end of the input; Go does neither.
bool OnlyOracleAccepts(const std::string& s) {
  // True when the input starts with a byte order mark, or when the part before its first NUL is
  // valid on its own.
  const size_t nul = s.find('\0');
  return s.rfind("\xef\xbb\xbf", 0) == 0 || (nul != std::string::npos && Valid(s.substr(0, nul)));
}

// Every node's raw text parses in the oracle to the oracle's value at the same place.
void CheckTree(const Value& v, const nlohmann::json& want, const std::string& doc) {
  // The oracle parses each node's raw span, so a span that is cut short or runs too far fails here
  // before the children are visited.
  ASSERT_EQ(nlohmann::json::parse(v.raw()), want) << doc << " at " << v.raw();
  switch (v.type()) {
    case Type::String:
      EXPECT_EQ(*v.GetString(), want.get<std::string>()) << doc;
      break;
    case Type::Array:
      ASSERT_EQ(v.GetArray()->size(), want.size()) << doc;
      for (size_t i = 0; i < want.size(); ++i) CheckTree(v.GetArray()->at(i), want[i], doc);
      break;
    case Type::Object:
      // Objects are walked by the oracle's keys, each looked up with the exact-match Get.
      for (const auto& [key, item] : want.items()) {
        const Value* m = v.Get(key);
        ASSERT_NE(m, nullptr) << doc << " key " << key;
        CheckTree(*m, item, doc);
      }
      break;
    default:
      break;
  }
}

// Builds random documents and damaged copies of them; a given seed always yields the same
// sequence.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Uniform in [0, n - 1]; n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Space() {
    // Three of the seven choices are empty, so most places get no whitespace.
    static const char* kSpace[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    return kSpace[Pick(7)];
  }

  // Always valid number grammar. One time in five the integer part may reach 25 digits and the
  // exponent three, so the results include values beyond int64 and beyond the double range.
  std::string Number() {
    std::string s;
    if (Pick(3) == 0) s += '-';
    if (Pick(4) == 0) {
      s += '0';
    } else {
      s += static_cast<char>('1' + Pick(9));
      // The inner Pick(5) chooses the limit, so longer digit runs are rare.
      for (int n = Pick(Pick(5) == 0 ? 25 : 5); n > 0; --n) s += static_cast<char>('0' + Pick(10));
    }
    if (Pick(3) == 0) {
      s += '.';
      for (int n = 1 + Pick(6); n > 0; --n) s += static_cast<char>('0' + Pick(10));
    }
    if (Pick(4) == 0) {
      s += "eE"[Pick(2)];
      if (Pick(2)) s += "+-"[Pick(2)];
      for (int n = 1 + Pick(3); n > 0; --n) s += static_cast<char>('0' + Pick(10));
    }
    return s;
  }

  std::string String() {
    static const char* kPieces[] = {"a",
                                    "Z",
                                    " ",
                                    "<",
                                    ">",
                                    "&",
                                    "é",
                                    "€",
                                    "😀",
                                    "\\\"",
                                    "\\\\",
                                    "\\/",
                                    "\\n",
                                    "\\t",
                                    "\\b",
                                    "\\u0041",
                                    "\\u00e9",
                                    "\\u2028",
                                    "\\ud83d\\ude00",
                                    "\\u0000",
                                    "\xe2\x80\xa8",
                                    "\x7f",
                                    "K",
                                    "ſ"};
    std::string s = "\"";
    // Up to seven pieces, each valid string content on its own, so the string is always valid
    // JSON.
    for (int n = Pick(8); n > 0; --n) s += kPieces[Pick(std::size(kPieces))];
    return s + "\"";
  }

  std::string Doc(int depth) {
    // Past depth 4 only scalars are chosen, which bounds the nesting; cases 2 and 3 both make
    // strings, doubling their weight.
    const int kind = depth > 4 ? Pick(4) : Pick(6);
    switch (kind) {
      case 0:
        return std::vector<std::string>{"null", "true", "false"}[Pick(3)];
      case 1:
        return Number();
      case 2:
      case 3:
        return String();
      case 4: {
        std::string s = "[" + Space();
        for (int n = Pick(5), i = 0; i < n; ++i) {
          if (i) s += Space() + "," + Space();
          s += Doc(depth + 1);
        }
        return s + Space() + "]";
      }
      default: {
        std::string s = "{" + Space();
        for (int n = Pick(5), i = 0; i < n; ++i) {
          if (i) s += Space() + "," + Space();
          // One key in four is "id", so objects often repeat a key.
          s += (Pick(4) == 0 ? std::string("\"id\"") : String()) + Space() + ":" + Space() +
               Doc(depth + 1);
        }
        return s + Space() + "}";
      }
    }
  }

  std::string Mutate(std::string s) {
    static const std::string kBytes =
        " \t\n\r{}[]:,\"\\0123456789-+.eEtrufalsnu/x\x01\x7f\xc3\xa9\xff\xed\xa0";
    // One to three edits; the loop stops once the string is empty, which also keeps Pick's
    // argument at one or more.
    for (int n = 1 + Pick(3); n > 0 && !s.empty(); --n) {
      const size_t at = Pick(static_cast<int>(s.size()));
      switch (Pick(6)) {
        case 0:
          s.erase(at, 1);
          break;
        case 1:
          s.insert(s.begin() + at, kBytes[Pick(kBytes.size())]);
          break;
        case 2:
          s[at] = kBytes[Pick(kBytes.size())];
          break;
        case 3:
          s.resize(at);
          break;
        case 4:
          // Inserts up to 8 bytes copied from a random place; substr stops at the string's end.
          s.insert(at, s.substr(Pick(static_cast<int>(s.size())), 1 + Pick(8)));
          break;
        default:
          std::swap(s[at], s[Pick(static_cast<int>(s.size()))]);
          break;
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

// Hand-written edge cases (BOM, NUL, comments, control characters, huge numbers, duplicate keys)
// followed by 3000 generated documents, each with two mutated variants: 9000 more inputs.
std::vector<std::string> Corpus() {
  std::vector<std::string> corpus = {
      "",
      " ",
      "null",
      "nul",
      "true",
      "True",
      "false ",
      "0",
      "-0",
      "00",
      "-01",
      "1.",
      ".1",
      "1.e1",
      "1e",
      "1e+",
      "1E-0",
      "+1",
      "0x10",
      "Infinity",
      "NaN",
      "-",
      "1 2",
      "[1,]",
      "[,]",
      "[]",
      "{,}",
      "{}",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{\"a\":1}",
      "{'a':1}",
      "{a:1}",
      "[1,2",
      "[1 2]",
      "\"",
      "\"\\\"",
      "\"\\a\"",
      "\"\\u123\"",
      "\"\\u1234\"",
      "\"\t\"",
      "\"\x1f\"",
      "\"\x7f\"",
      "[\"\\uD834\\uDD1E\"]",
      "/* c */ 1",
      "1 // c",
      "[1]]",
      "[[1]",
      "{\"a\":{\"b\":[{}]}}",
      "\xef\xbb\xbf"
      "1",
      "\"\xff\"",
      "\"\\ud800\"",
      "1e400",
      "1e-400",
      "123456789012345678901234567890",
      "\x00"s,
      "1\x00"s,
      "\"a\x00\""s,
      " \f1",
      "\v1",
      "[1,\n2,\r\n3]",
      "{\"a\" :1 , \"a\":2}",
      "-1.5e+10",
      "1.0E-5",
      "tRue",
      "[true false]",
  };
  // A fixed seed keeps the corpus the same on every run.
  Generator gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    std::string doc = gen.Space() + gen.Doc(0) + gen.Space();
    corpus.push_back(doc);
    corpus.push_back(gen.Mutate(doc));
    corpus.push_back(gen.Mutate(doc));
  }
  return corpus;
}

TEST(JsonOracle, ValidityAndRoundTripsAgreeWithAnIndependentParser) {
  int valid = 0, invalid = 0, by_design = 0;
  for (const std::string& s : Corpus()) {
    const bool ours = Valid(s);
    const bool oracle = nlohmann::json::accept(s);
    // Parse and Valid must give the same verdict on every input.
    ASSERT_EQ(Parse(s).ok(), ours) << s;
    if (ours != oracle) {
      // A disagreement is allowed only if the side that accepts has a reason listed in the helpers
      // above; such inputs skip the value checks.
      const bool explained = ours ? OnlyGoAccepts(s) : OnlyOracleAccepts(s);
      EXPECT_TRUE(explained) << "ours " << ours << " oracle " << oracle << ": " << s;
      ++by_design;
      continue;
    }
    if (!ours) {
      // Inputs both sides refuse must compact to the empty string.
      EXPECT_EQ(Compact(s), "") << s;
      ++invalid;
      continue;
    }
    ++valid;
    const nlohmann::json want = nlohmann::json::parse(s);
    const Value v = Parse(s).value;
    CheckTree(v, want, s);
    const std::string encoded = Encode(v);
    // The encoding must be valid to the oracle, equal to the original value, and a fixed point of
    // Parse followed by Encode.
    ASSERT_TRUE(nlohmann::json::accept(encoded)) << s << " -> " << encoded;
    EXPECT_EQ(nlohmann::json::parse(encoded), want) << s << " -> " << encoded;
    EXPECT_EQ(Encode(Parse(encoded).value), encoded) << s;
    const std::string compact = Compact(s);
    EXPECT_EQ(nlohmann::json::parse(compact), want) << s << " -> " << compact;
    // After Compact no raw whitespace or "<", ">", "&" remains anywhere: whitespace outside
    // strings is dropped and those characters inside strings are escaped.
    EXPECT_EQ(compact.find_first_of("\n\r\t<>&"), std::string::npos) << compact;
    Result<std::string> any = EncodeAsAny(v);
    // EncodeAsAny fails on numbers beyond the double range, so only its successful results are
    // checked.
    if (any.ok()) {
      EXPECT_TRUE(nlohmann::json::accept(any.value)) << any.value;
    }
  }
  // The generated corpus exercises both sides, and design differences stay the exception.
  EXPECT_GT(valid, 3000);
  // Each counter must show the corpus tried both valid and invalid inputs, and inputs explained by
  // design must stay under a fifth of the valid count.
  EXPECT_GT(invalid, 2000);
  EXPECT_LT(by_design, valid / 5);
}

}  // namespace
}  // namespace brenlow::base::json
