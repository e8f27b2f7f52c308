// Strings as Go's encoder writes them: quoted, with HTML-safe escapes.
#include <cstddef>
#include <string>
#include <string_view>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/base/json.h"
#include "internal/base/json_internal.h"

namespace brenlow::base::json {

namespace {

// How many bytes from p on a string writes as they are (printable ASCII other than the quote, the
// backslash, "<", ">" and "&"), sixteen at a time where the processor allows.
size_t SafeRun(const char* p, const char* end) {
  const char* q = p;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; end - q >= 16; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed compare: bytes >= 0x80 are negative, so "below space" takes them too.
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))),
        _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space)));
    if (const int mask = _mm_movemask_epi8(stop)) return q - p + __builtin_ctz(mask);
  }
#endif
  for (; q < end; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
  }
  return q - p;
}

// Stands in for the output string to measure what a write would append.
struct ByteCounter {
  size_t n = 0;
  void operator+=(char) { ++n; }
  void operator+=(std::string_view s) { n += s.size(); }
  void append(std::string_view, size_t, size_t count) { n += count; }
};

// Go's encodeState.string with HTML escaping (the escapes of Go before \b and \f got short forms),
// into a string or a ByteCounter. Flattened: the writer calls it for every key and string, and
// its appends must stay inline.
template <typename Out>
[[gnu::flatten]] void WriteQuoted(Out& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  const char* end = s.data() + s.size();
  for (size_t i = 0;;) {
    i += SafeRun(s.data() + i, end);
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s, start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendUnicodeEscape(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (IsInvalid(r) || r.r == 0x2028 || r.r == 0x2029) {
      out.append(s, start, i - start);
      AppendUnicodeEscape(out, IsInvalid(r) ? 0xFFFD : r.r);
      start = i + r.n;
    }
    i += r.n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { WriteQuoted(out, s); }

void AppendString(std::string& out, std::string_view s) { AppendQuoted(out, s); }

size_t StringSize(std::string_view s) {
  ByteCounter n;
  WriteQuoted(n, s);
  return n.n;
}

namespace {

// Stands in for the output string to leave out the opening quote, the first byte WriteQuoted
// writes.
struct WithoutOpeningQuote {
  std::string& out;
  bool opened = false;
  void operator+=(char c) {
    if (opened) out += c;
    opened = true;
  }
  void operator+=(std::string_view s) { out += s; }
  void append(std::string_view s, size_t pos, size_t count) { out.append(s, pos, count); }
};

}  // namespace

void AppendStringContent(std::string& out, std::string_view s) {
  WithoutOpeningQuote w{out};
  WriteQuoted(w, s);
  out.pop_back();  // the closing quote
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace brenlow::base::json
