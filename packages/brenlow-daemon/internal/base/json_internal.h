// What the parts of the JSON codec share: the parsed document's layout, runes as Go's decoder
// reads them, and the character classes and escapes that reading and writing both use. Only the
// codec's own files (json_*.cc) include it.
#pragma once

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace brenlow::base::json {

namespace detail {

// A parsed document in one allocation: this header, the nodes (each container's members or items,
// after the offset where the container starts in the text), the strings that decoding changed
// (a value's after the offset where it starts in the text; a key's alone), then the received
// text. The values of the tree point into it and own nothing, so taking it apart is one free.
struct Source {
  std::atomic<size_t> refs{1};
  size_t text_offset = 0;  // from the end of this header
  size_t size = 0;         // of the text

  char* nodes() { return reinterpret_cast<char*>(this + 1); }
  const char* text_data() const { return reinterpret_cast<const char*>(this + 1) + text_offset; }
  std::string_view text() const { return {text_data(), size}; }

  // nodes_size must keep the nodes aligned (a multiple of 8); decoded is copied after them.
  static Source* Make(std::string_view text, size_t nodes_size, std::string_view decoded) {
    static_assert(alignof(Member) <= alignof(Source) && alignof(Value) <= alignof(Source) &&
                  sizeof(Source) % alignof(Member) == 0 && sizeof(Member) % 8 == 0 &&
                  sizeof(Value) % 8 == 0);
    void* memory = ::operator new(sizeof(Source) + nodes_size + decoded.size() + text.size());
    auto* s = new (memory) Source;
    s->text_offset = nodes_size + decoded.size();
    s->size = text.size();
    if (!decoded.empty()) std::memcpy(s->nodes() + nodes_size, decoded.data(), decoded.size());
    if (!text.empty()) std::memcpy(const_cast<char*>(s->text_data()), text.data(), text.size());
    return s;
  }
  void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~Source();
      ::operator delete(this);
    }
  }
};

// Where a container or a decoded string starts in the text: stored just before its elements or
// its bytes.
inline size_t StartBefore(const void* p) {
  size_t start;
  std::memcpy(&start, static_cast<const char*>(p) - sizeof start, sizeof start);
  return start;
}

}  // namespace detail

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t r;
  size_t n;
};

// One rune at s[i] as Go's utf8.DecodeRune reads it: an invalid or truncated sequence is
// (U+FFFD, 1), so each bad byte is replaced on its own.
inline Rune DecodeRune(std::string_view s, size_t i) {
  const DecodedRune d = base::DecodeRune(s.substr(i));
  return {d.rune, d.size};
}

inline bool IsInvalid(const Rune& r) { return r.r == kReplacement && r.n == 1; }

inline constexpr char kHex[] = "0123456789abcdef";

template <typename Out>
void AppendUnicodeEscape(Out& out, unsigned v) {
  out += "\\u";
  out += kHex[v >> 12 & 0xF];
  out += kHex[v >> 8 & 0xF];
  out += kHex[v >> 4 & 0xF];
  out += kHex[v & 0xF];
}

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A string as Go writes it, quoted and escaped (json_escape.cc).
void AppendQuoted(std::string& out, std::string_view s);

// Number literals (json_number.cc).
bool ParseDouble(std::string_view lit, double* out);
bool ParseInt64(std::string_view lit, int64_t* out);
bool IsFiniteNumberText(std::string_view t);

}  // namespace brenlow::base::json
