// Our JSON codec. The wire rules are those of the service and of the agents' JSON-RPC:
//
// Reading (Parse): strict RFC 8259; the whole input is one value with only white space around
// it. Every parsed value keeps its raw text exactly as received (white space inside included), so
// members can be passed on or shown unchanged. Strings are unescaped; invalid UTF-8 and lone
// surrogate escapes read as U+FFFD.
//
// Writing (Encode): compact; a Record keeps its member order, a Map is written with its keys sorted
// in byte order (nested maps too); in strings "<", ">", "&", U+2028 and U+2029 are written as
// \u003c, \u003e, \u0026, \u2028, \u2029, other control characters as \n \r \t or \u00XX, and
// bytes that are not valid UTF-8 as \ufffd. Integers in plain decimal; doubles in the shortest
// form that reads back the same (plain notation, exponent form below 1e-6 and from 1e21 on, as
// 1e-07 -> 1e-7). A Raw value is written compacted, with the same string escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace brenlow::base::json {

enum class Type { Null, Bool, Number, String, Array, Object };

class Value;
using Member = std::pair<std::string, Value>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b);
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(int64_t v);
  Value(uint64_t v);
  Value(double v);
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s);

  static Value Array(std::vector<Value> items = {});
  // An object written with its members in the given order (a Go struct).
  static Value Record(std::vector<Member> members = {});
  // An object written with its keys sorted in byte order (a Go map).
  static Value Map(std::vector<Member> members = {});
  // Already-encoded JSON text, written again compacted. The text must be valid JSON.
  static Value Raw(std::string text);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsObject() const { return type_ == Type::Object; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsString() const { return type_ == Type::String; }

  // Parsed values: the exact text as received. Built values: empty (use Encode).
  const std::string& raw() const { return raw_; }

  // Strict typed reads: nullopt / nullptr when the value is of another type.
  std::optional<bool> GetBool() const;
  const std::string* GetString() const;
  // Integral number literal (no fraction, no exponent) within the signed 64-bit range.
  std::optional<int64_t> GetInt64() const;
  std::optional<double> GetDouble() const;
  const std::vector<Value>* GetArray() const;
  const std::vector<Member>* GetMembers() const;

  // Top-level member lookup by exact name; with duplicate names the last one counts.
  const Value* Get(std::string_view name) const;
  // Member lookup as when decoding into a record: the last member whose name equals name exactly
  // or, when no member matches exactly, ignoring case (Unicode simple folding).
  const Value* Field(std::string_view name) const;

  // For built values: string payload, number text, items, members.
  const std::string& text() const { return text_; }

 private:
  friend class Parser;
  friend std::string Encode(const Value&);
  friend void EncodeTo(std::string&, const Value&);
  Type type_ = Type::Null;
  bool bool_ = false;
  bool sorted_ = false;  // objects: write keys sorted
  bool is_raw_ = false;  // built from Raw(): write raw_ compacted
  std::string text_;     // decoded string, or the number's literal text
  std::string raw_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses one JSON text. Errors are one-line messages naming the offset of the fault.
Result<Value> Parse(std::string_view text);

// True when text is one valid JSON value with only white space around it.
bool Valid(std::string_view text);

// Encodes by the writing rules above.
std::string Encode(const Value& v);
void EncodeTo(std::string& out, const Value& v);

// Writes s as a JSON string (with the quotes) by the writing rules.
std::string QuoteString(std::string_view s);
// The valid JSON text without insignificant white space, strings re-escaped by the writing rules.
std::string Compact(std::string_view text);
// Go's encoding of a float64 in JSON (shortest round trip; 'e' form below 1e-6 and from 1e21 on).
std::string FormatNumber(double d);

// Decoding helpers with Go's rules for a record field: an absent member or null leaves out
// unchanged and succeeds; a value of the right type is stored; any other type fails (returns
// false) and leaves out unchanged.
bool DecodeString(const Value* v, std::string& out);
bool DecodeBool(const Value* v, bool& out);
bool DecodeInt64(const Value* v, int64_t& out);
bool DecodeDouble(const Value* v, double& out);

}  // namespace brenlow::base::json
