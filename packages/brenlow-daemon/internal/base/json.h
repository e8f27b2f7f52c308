// Our JSON codec. The wire rules are those of the service and of the agents' JSON-RPC:
//
// Reading (Parse): strict RFC 8259; the whole input is one value with only white space around
// it. Every parsed value keeps its raw text exactly as received (white space inside included), so
// members can be passed on or shown unchanged. Strings are unescaped; invalid UTF-8 and lone
// surrogate escapes read as U+FFFD. Nesting deeper than 10000 fails instead of exhausting the
// stack.
//
// Writing (Encode): compact; a Record keeps its member order, a Map is written with its keys sorted
// in byte order (nested maps too); in strings "<", ">", "&", U+2028 and U+2029 are written as
// \u003c, \u003e, \u0026, \u2028, \u2029, other control characters as \n \r \t or \u00XX, and
// bytes that are not valid UTF-8 as \ufffd. Integers in plain decimal; doubles in the shortest
// form that reads back the same (plain notation, exponent form below 1e-6 and from 1e21 on, as
// 1e-07 -> 1e-7). A Raw value is written compacted: escapes stay as received, "<", ">", "&",
// U+2028 and U+2029 are escaped and bytes that are not valid UTF-8 become \ufffd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace brenlow::base::json {

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A parse failure; the message is the one line of Go's decoder ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", ...).
class SyntaxError : public ErrorNode {
 public:
  SyntaxError(std::string message, size_t offset)
      : ErrorNode(std::move(message), nullptr), offset_(offset) {}
  // Byte offset of the fault in the input.
  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

class Value;
namespace detail {
struct Source;
struct Codec;
// The bytes of a string or of a number's text: where they start and the low 32 bits of their
// size. Packed, so that a value takes 24 bytes.
struct __attribute__((packed, aligned(4))) Chars {
  const char* data;
  std::uint32_t size_low;
};
}  // namespace detail
// A member of an object as read: its key and its value. Both live as long as the value the object
// belongs to (see Value).
using Member = std::pair<std::string_view, Value>;
struct MemberInit;

// The items of an array or the members of an object: a read-only run with the reading face of a
// vector. A parsed document keeps all of its runs in the one allocation that also holds its text.
template <typename T>
class __attribute__((packed, aligned(4))) Elements {
 public:
  using value_type = T;
  using size_type = size_t;
  using const_iterator = const T*;
  using iterator = const T*;
  using const_reverse_iterator = std::reverse_iterator<const T*>;

  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return data_; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  // As vector::at: std::out_of_range past the end.
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("json::Elements::at");
    return data_[i];
  }

 private:
  friend class Value;
  friend class Parser;
  friend struct detail::Codec;
  T* data_;
  std::uint32_t size_;  // a container holds fewer than 2^32 elements (the parser checks)
};
using Items = Elements<Value>;
using Members = Elements<Member>;

// Lifetime: the texts that reads return (strings, numbers' text, raw text, member keys) are views
// into the value's own storage, as are the pointers to members and items. For a parsed value that
// is the document: it lives as long as any Value that shares it (the tree's top value, or a copy
// of any part of the tree), and moving or copying those values keeps it. For a built value it is
// the value itself: a built string or number of up to 12 bytes keeps its text inside the value, so
// a view of it ends when the value is moved or destroyed. The reads are refused on a temporary
// (json::Parse(x).value.GetString() does not compile), because the view would outlive the
// document.
class Value {
 public:
  Value() : chars_{nullptr, 0}, source_(nullptr) {}  // null
  // Copies, like the destructor, are iterative, so that values nested as deep as the parser allows
  // are safe on a small thread stack. A copy of a parsed value shares the document (it never
  // changes) instead of copying it.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();  // iterative, so that deeply nested values do not exhaust the stack
  Value(std::nullptr_t) : Value() {}
  Value(bool b);
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(int64_t v);
  Value(uint64_t v);
  Value(double v);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string_view s);

  static Value Array(std::vector<Value> items = {});
  // An object written with its members in the given order (a Go struct).
  static Value Record();
  static Value Record(std::vector<MemberInit> members);
  static Value Record(std::initializer_list<MemberInit> members);
  // An object written with its keys sorted in byte order (a Go map).
  static Value Map();
  static Value Map(std::vector<MemberInit> members);
  static Value Map(std::initializer_list<MemberInit> members);
  // Already-encoded JSON text, written again compacted. The text must be valid JSON: it is parsed
  // for the typed reads, and invalid text is written as null (EncodeChecked reports it).
  static Value Raw(std::string text);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsObject() const { return type_ == Type::Object; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsString() const { return type_ == Type::String; }

  // Parsed values: the exact text as received. Raw values: their text. Built values: empty (use
  // Encode).
  std::string_view raw() const&;
  std::string_view raw() const&& = delete;

  // Strict typed reads: nullopt / nullptr when the value is of another type. GetDouble fails when
  // the number is out of the double range (as Go's decoder); tiny numbers read as 0.
  std::optional<bool> GetBool() const;
  std::optional<std::string_view> GetString() const&;
  std::optional<std::string_view> GetString() const&& = delete;
  // Integral number literal (no fraction, no exponent) within the signed 64-bit range.
  std::optional<int64_t> GetInt64() const;
  std::optional<double> GetDouble() const;
  const Items* GetArray() const&;
  const Items* GetArray() const&& = delete;
  const Members* GetMembers() const&;
  const Members* GetMembers() const&& = delete;

  // Top-level member lookup by exact name; with duplicate names the last one counts.
  const Value* Get(std::string_view name) const&;
  const Value* Get(std::string_view name) const&& = delete;
  // Member lookup as Go decodes into a record field: each member goes to the field whose name it
  // equals exactly or, failing that, ignoring case (Unicode simple folding, so the Kelvin sign
  // matches "k" and the long s "s"); a later member overwrites an earlier one, so the last matching
  // member counts. (A record with a second field whose exact name a member equals would take that
  // member there; no record of ours has two fields equal ignoring case.)
  const Value* Field(std::string_view name) const&;
  const Value* Field(std::string_view name) const&& = delete;

  // Strings: the payload; numbers: their text; other values: empty.
  std::string_view text() const& {
    return type_ == Type::String || type_ == Type::Number ? chars() : std::string_view();
  }
  std::string_view text() const&& = delete;

 private:
  friend class Parser;
  friend struct detail::Codec;
  // Which union member lives: chars_ for strings and numbers, items_ for arrays, members_ for
  // objects. A container owns its elements (a heap array) when it was built in code (source_ is
  // null); otherwise they live in the parsed document's allocation and are shared. A string or
  // number built in code owns its text (in chars_ itself when short, else a heap copy); a parsed
  // one's is in the document.
  void DestroyContainer();
  void CopyNode(const Value& other);
  bool OwnsElements() const { return source_ == nullptr; }
  bool flag(std::uint8_t f) const { return (flags_ & f) != 0; }
  void set(std::uint8_t f, bool on) { flags_ = on ? flags_ | f : flags_ & ~f; }
  std::string_view chars() const {
    if (flag(kInline)) return {reinterpret_cast<const char*>(&chars_), size_high_};
    return {chars_.data, static_cast<size_t>(size_high_) << 32 | chars_.size_low};
  }
  void SetChars(const char* data, size_t size) {
    chars_.data = data;
    chars_.size_low = static_cast<std::uint32_t>(size);
    size_high_ = static_cast<std::uint16_t>(static_cast<std::uint64_t>(size) >> 32);
  }
  void Own(std::string_view s);
  static constexpr std::uint8_t kTrue = 1;       // bools
  static constexpr std::uint8_t kSorted = 2;     // objects: write keys sorted
  static constexpr std::uint8_t kInline = 2;     // built strings and numbers: bytes in chars_
  static constexpr std::uint8_t kIsRaw = 4;      // built from Raw(): write the source compacted
  static constexpr std::uint8_t kParsed = 8;     // from Parse: raw() is the received text
  static constexpr std::uint8_t kRawValid = 16;  // Raw(): the text parsed
  static constexpr std::uint8_t kOwnsSource = 32;
  static constexpr std::uint8_t kDecoded = 64;    // parsed strings: chars_ is a decoded copy
  static constexpr std::uint8_t kOwnsText = 128;  // built strings and numbers: a heap copy

  union {
    detail::Chars chars_;
    Items items_;
    Members members_;
  };
  Type type_ = Type::Null;
  std::uint8_t flags_ = 0;
  std::uint16_t size_high_ = 0;  // strings and numbers: bits 32 to 47 of the size
  // The parsed document (its text and its nodes), shared by the tree: the tree's top value holds a
  // reference, values inside it borrow that one, and copies of them take their own.
  detail::Source* source_;
};

// A member of an object being built, {"key", value}: it owns its key. Written in braces for Record
// and Map, its key and value move into the object instead of being copied out of the braces (an
// initializer list holds const elements), so nested records are not copied once per level.
struct MemberInit {
  MemberInit(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
  mutable std::string first;
  mutable Value second;
};

// Parses one JSON text. Errors are SyntaxError values (Go's one-line messages, and the offset).
Result<Value> Parse(std::string_view text);

// True when text is one valid JSON value with only white space around it.
bool Valid(std::string_view text);

// Encodes by the writing rules above. A double that is NaN or infinite and an invalid Raw text,
// which Go refuses to encode, are written as null; EncodeChecked reports them instead.
std::string Encode(const Value& v);
void EncodeTo(std::string& out, const Value& v);
// Encode, or Go's error: "json: unsupported value: NaN", "json: error calling MarshalJSON for type
// json.RawMessage: invalid character ...".
Result<std::string> EncodeChecked(const Value& v);
// Encodes v as Go re-encodes a value first decoded into an untyped one (map[string]any, float64):
// objects with keys sorted and the last duplicate kept, numbers as doubles (FormatNumber: 1e2 ->
// 100, 1.50 -> 1.5). Fails as Go's decoder does on a number beyond the double range.
Result<std::string> EncodeAsAny(const Value& v);

// Writes s as a JSON string (with the quotes) by the writing rules.
std::string QuoteString(std::string_view s);
// The same appended to out, and the exact number of bytes it appends: a message built of texts can
// be written into a buffer reserved once, at its final size.
void AppendString(std::string& out, std::string_view s);
size_t StringSize(std::string_view s);
// AppendString's text without the quotes around it, so that a long text can be written piece by
// piece: cut where no character can straddle the cut (before a byte that is not a UTF-8
// continuation byte, or after three continuation bytes in a row), the pieces give together what
// AppendString gives for the whole between its quotes.
void AppendStringContent(std::string& out, std::string_view s);
// The valid JSON text without insignificant white space, as Go compacts a RawMessage: escapes stay
// as written, "<", ">", "&", U+2028 and U+2029 are escaped, and bytes that are not valid UTF-8
// become \ufffd. Invalid text gives an empty result.
std::string Compact(std::string_view text);
// Go's encoding of a float64 in JSON (shortest round trip; 'e' form below 1e-6 and from 1e21 on).
// NaN and infinities give "NaN", "+Inf", "-Inf" (not JSON).
std::string FormatNumber(double d);
// Go's %v of a float64: the shortest round-trip digits, plain when the decimal exponent is from -4
// to 5 (3, 1.5, 0.0001, 123456), else with an exponent of at least two digits (1e+06, 1.5e-05).
std::string FormatGeneral(double d);

// Decoding helpers with Go's rules for a record field: an absent member or null leaves out
// unchanged and succeeds; a value of the right type is stored; any other type fails (returns
// false) and leaves out unchanged.
bool DecodeString(const Value* v, std::string& out);
// The same without the copy: out views the string inside v's tree.
bool DecodeString(const Value* v, std::string_view& out);
bool DecodeBool(const Value* v, bool& out);
bool DecodeInt64(const Value* v, int64_t& out);
bool DecodeDouble(const Value* v, double& out);
// An object member stored as a pointer to it (out points into v's tree).
bool DecodeObject(const Value* v, const Value*& out);
// The JSON kind of a value as decoding errors name it: "null", "bool", "number", "string",
// "array" or "object".
std::string_view KindName(const Value& v);

// Decoding a record's text fields from an object, as a table:
//   if (auto bad = DecodeTextFields(obj, {{"job_id", &job.JobID}, {"prompt", &job.Prompt}}))
//     return UnmarshalError(KindName(*bad.value), ...);
// Each field takes its member by Field's lookup and DecodeString's rules (absent or null leaves it
// unchanged), in the table's order. The first member that is not text stops the decoding: its
// field's name and value come back (the fields before it are stored), else nothing.
struct TextField {
  std::string_view name;
  std::string* out;
};
struct FieldMismatch {
  std::string_view name;  // the table's name
  const Value* value = nullptr;
  explicit operator bool() const { return value != nullptr; }
};
FieldMismatch DecodeTextFields(const Value& object, std::initializer_list<TextField> fields);
// A value that does not fit where it is decoded, as Go's decoder words it:
// "json: cannot unmarshal <what> into <into>" ("... number into value of type string").
Error UnmarshalError(std::string_view what, std::string_view into);

}  // namespace brenlow::base::json
