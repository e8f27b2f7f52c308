/*
 * Text helpers over UTF-8 bytes: decoding and encoding code points, double-quoted escaping,
 * Unicode space handling, case mapping and case-insensitive comparison, splitting and joining, and
 * parsing and printing durations. Decoding is the shared path. DecodeRune and DecodeLastRune turn
 * each byte sequence into a code point and a size, and an invalid byte comes back as U+FFFD with
 * size 1, so loops advance one byte and never stall. Character classes and case mappings come from
 * range tables in unicode_tables.inc, searched by binary search. The duration code keeps unsigned
 * magnitudes bounded by 1<<63 and applies the sign last.
 */
#include "internal/base/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace brenlow::base {
namespace {

// An inclusive range of code points. Tables of these must be sorted by lo and must not overlap, or
// InRanges' binary search gives wrong answers.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// Maps lo, lo + stride, ... up to hi to the code point plus delta.
struct CaseRun {
  char32_t lo;
  char32_t hi;
  // With stride 2 only lo, lo + 2, … are covered, and the code points in between are left unmapped
  // by this run.
  uint8_t stride;
  // Signed, because a mapping can move down as well as up.
  int32_t delta;
};

#include "internal/base/unicode_tables.inc"

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char kLowerHex[] = "0123456789abcdef";

template <size_t N>
bool InRanges(const CodeRange (&table)[N], char32_t c) {
  // upper_bound finds the first range starting above c, so only the range just before it can
  // contain c. For example, with ranges {0x20, 0x7E} and {0xA1, 0xAC}, c = 0xA0 lands after the
  // first range but above its hi, so the result is false.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

// The mapped code point, or c itself when no run covers it.
template <size_t N>
char32_t MapRuns(const CaseRun (&table)[N], char32_t c, bool* found = nullptr) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CaseRun& r) { return v < r.lo; });
  if (it != std::begin(table)) {
    const CaseRun& r = *std::prev(it);
    // The stride test skips code points between the mapped ones: with lo 0x100 and stride 2, 0x101
    // is not mapped by this run.
    if (c <= r.hi && (c - r.lo) % r.stride == 0) {
      if (found) *found = true;
      // The sum is taken in 64 bits because delta may be negative.
      return static_cast<char32_t>(static_cast<int64_t>(c) + r.delta);
    }
  }
  if (found) *found = false;
  return c;
}

char32_t LowerRune(char32_t c) {
  // ASCII is mapped by arithmetic without touching the table.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  return MapRuns(kLowerRuns, c);
}

char32_t UpperRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  return MapRuns(kUpperRuns, c);
}

// The next code point in c's simple case-folding orbit (K -> k -> U+212A -> K); c itself when it
// has no other case.
char32_t SimpleFold(char32_t c) {
  // Values above U+10FFFF are not code points and are returned unchanged.
  if (c > kMaxRune) return c;
  bool found = false;
  // found is needed because MapRuns also returns c itself when no run covers it.
  char32_t next = MapRuns(kFoldOrbitRuns, c, &found);
  if (found) return next;
  // Outside the table the orbit is just {c, other case of c}.
  if (char32_t l = LowerRune(c); l != c) return l;
  // For c with no lowercase form, its uppercase form, or c itself when it has none, is the next
  // member.
  return UpperRune(c);
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The last UTF-8 sequence of a non-empty s, found by walking back at most three continuation
// bytes; anything that does not decode to exactly the tail counts as one invalid byte.
DecodedRune DecodeLastRune(std::string_view s) {
  size_t end = s.size();
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // A sequence has at most four bytes, so the backward walk stops at end - 4 and never reads
  // before the start of s.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  // Decoding from the earliest plausible lead byte and requiring the sequence to end exactly at
  // the end of s rejects cut-off tails. For "\xe4\xb8" the decode reports size 1, so only one byte
  // is removed as U+FFFD.
  DecodedRune r = DecodeRune(s.substr(start));
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // The quotation mark and the backslash are printable, so they must be escaped before the IsPrint
  // check would copy them raw.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  // Printable code points, non-ASCII ones included, go out as UTF-8.
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // The remaining C0 controls and DEL use the two-digit \x form; NUL, for example, becomes \x00.
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  int digits = 4;
  if (r < 0x10000) {
    out += "\\u";
  } else {
    out += "\\U";
    digits = 8;
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

// The quoting of the duration errors: a backslash before " and \, every byte outside printable
// ASCII except DEL in \xNN form.
std::string DurationQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    // Bytes are escaped one at a time without decoding, so a two-byte UTF-8 character becomes two
    // \x escapes.
    if (b >= 0x80 || b < ' ') {
      AppendHexByte(out, b);
      continue;
    }
    if (b == '"' || b == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return New("time: invalid duration " + DurationQuote(orig));
}

// 1<<63 is the magnitude of the most negative int64, so parsing accepts it before the sign is
// applied.
constexpr uint64_t kOneShl63 = uint64_t{1} << 63;

// Leading [0-9]*; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying so that x * 10 cannot wrap a uint64: at most 922337203685477580 *
    // 10 + 9 is computed, and that fits.
    if (x > kOneShl63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kOneShl63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* of a fraction: digits past the precision of x are read and dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // After an overflow, the remaining digits are still consumed so the unit that follows is
    // found, but they add nothing.
    if (overflow) continue;
    if (x > (kOneShl63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kOneShl63) {
      overflow = true;
      continue;
    }
    x = y;
    // scale tracks the kept digits as a power of ten, so f / scale is the fraction's value: ".25"
    // gives f = 25 and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit, since no real unit has zero length. Matching is exact and
// case-sensitive, so "Ms" is unknown.
uint64_t UnitNanos(std::string_view u) {
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits{{
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},  // Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  for (const auto& [name, nanos] : kUnits) {
    if (name == u) return nanos;
  }
  return 0;
}

// Writes the fraction digits of v (prec of them, trailing zeros dropped, with the point) right to
// left ending before w, and returns the new start together with v without those digits.
size_t FormatFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Low-order zeros are skipped until the first nonzero digit. For example, 500000000 with prec
    // 9 writes ".5". When every digit is zero, neither digits nor the point are written.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    // v is divided for skipped digits too, so afterwards it holds only the integer part.
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

void AppendRune(std::string& out, char32_t c) {
  // Values beyond U+10FFFF and surrogates cannot be encoded in UTF-8, so U+FFFD is written in
  // their place.
  if (c > kMaxRune || (c >= 0xD800 && c <= 0xDFFF)) c = kRuneError;
  // Each branch handles the code points that fit one, two, three or four bytes; U+00E9, for
  // example, gives the bytes C3 A9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

DecodedRune DecodeRune(std::string_view s) {
  // Size 0 on empty input, so loops that advance by size must test for emptiness first.
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  // Narrowing the second byte's range rejects overlong forms, surrogates and values above U+10FFFF
  // without decoding first.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 would start overlong two-byte forms of ASCII, and lead bytes from 0xF5 up would
  // exceed U+10FFFF, so both fall to the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) {
    // A cut-off sequence is invalid as a whole, yet only its first byte is consumed.
    return {kRuneError, 1};
  }
  for (size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    // A bad continuation byte consumes only the lead byte, so the next byte is decoded afresh; in
    // "\xc3A" the A survives.
    if (b < min || b > max) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

bool IsPrint(char32_t c) { return InRanges(kPrintRanges, c); }

// Invalid bytes are written as \x escapes of the original byte, not as U+FFFD, so the quoted text
// shows what was there. A genuine U+FFFD in the input decodes with size 3 and goes through
// AppendEscapedRune like any other code point.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

// An invalid byte decodes to U+FFFD, which is not in this set, so trimming stops at it and Fields
// keeps it inside a field.
bool IsSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

// Returns a view into s, valid only as long as the bytes of s are.
std::string_view TrimSpaceView(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Runs of spaces of any length separate fields, and leading or trailing spaces produce no empty
// fields. For example, " a  b " gives {"a", "b"}, and an empty or all-space s gives an empty
// vector.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> fields;
  size_t start = 0;
  bool in_field = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    bool space = IsSpace(d.rune);
    if (space && in_field) fields.emplace_back(s.substr(start, i - start));
    if (!space && !in_field) start = i;
    in_field = !space;
    i += d.size;
  }
  if (in_field) fields.emplace_back(s.substr(start));
  return fields;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The non-ASCII path can make the result longer than s, because one invalid byte becomes the
  // three bytes of U+FFFD.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    for (char c : s) out += static_cast<char>(LowerRune(static_cast<unsigned char>(c)));
    return out;
  }
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // An invalid byte decodes to U+FFFD, which is what gets written in its place.
    AppendRune(out, LowerRune(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Takes the next character off the front of s (ASCII without decoding).
  const auto next = [](std::string_view& s) -> char32_t {
    // The loop condition ensures s is not empty here.
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      return c;
    }
    const DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.size);
    return d.rune;
  };
  while (!a.empty() && !b.empty()) {
    const char32_t ra = next(a), rb = next(b);
    if (ra == rb) continue;
    char32_t lo = std::min(ra, rb), hi = std::max(ra, rb);
    if (hi < 0x80) {
      // Two distinct ASCII characters fold together only as an upper- and lowercase letter pair.
      if (lo >= 'A' && lo <= 'Z' && hi == lo + ('a' - 'A')) continue;
      return false;
    }
    // Walk the orbit of the smaller one up to the larger one.
    char32_t r = SimpleFold(lo);
    while (r != lo && r < hi) r = SimpleFold(r);
    // Only reaching hi exactly means the two fold together; the walk also stops when it passes hi
    // or comes back to lo. For example, K against U+212A: the walk goes K to k (still below
    // U+212A), then to U+212A, so the pair is equal.
    if (r == hi) continue;
    return false;
  }
  // Both strings must run out together, so "ab" against "abc" is false.
  return a.empty() && b.empty();
}

// An empty separator splits after each UTF-8 sequence, with an invalid byte standing alone.
// Otherwise a separator at either end, or two in a row, produces empty parts: Split("a,,b", ",")
// is {"a", "", "b"}. An empty s gives {""} with a non-empty separator and an empty vector with an
// empty one.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    while (!s.empty()) {
      size_t n = DecodeRune(s).size;
      parts.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return parts;
  }
  for (size_t pos; (pos = s.find(sep)) != std::string_view::npos;) {
    parts.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  parts.emplace_back(s);
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Reads an optional sign, then one or more number-and-unit pairs that are summed, such as "1h30m"
// or "1.5s". The magnitude is kept in nanoseconds as a uint64 and checked against 1<<63 after
// every step.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0" is the only value accepted without a unit; "-0" and "+0" also pass.
  if (s == "0") return {Duration(0), {}};
  if (s.empty()) return {Duration(0), InvalidDuration(orig)};
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return {Duration(0), InvalidDuration(orig)};
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return {Duration(0), InvalidDuration(orig)};
    // pre and post record whether digits were seen on each side of the point, so "1." and ".5" are
    // accepted but a lone point is not.
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return {Duration(0), InvalidDuration(orig)};  // ".s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // The unit is everything up to the next digit or point, so "1h30m" yields "h" and then "m".
    if (i == 0) return {Duration(0), New("time: missing unit in duration " + DurationQuote(orig))};
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return {Duration(0), New("time: unknown unit " + DurationQuote(u) + " in duration " +
                               DurationQuote(orig))};
    }
    // Checked before multiplying, so v * unit cannot wrap.
    if (v > kOneShl63 / unit) return {Duration(0), InvalidDuration(orig)};
    v *= unit;
    // Worked example for "1.5h": v = 1, f = 5, scale = 10 and unit = 3.6e12, so v becomes 3.6e12
    // plus 5 * 3.6e11, giving 5.4e12 ns.
    if (f > 0) {
      // Double precision is enough: the fraction of the largest unit is at most 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOneShl63) return {Duration(0), InvalidDuration(orig)};
    }
    d += v;
    if (d > kOneShl63) return {Duration(0), InvalidDuration(orig)};
  }
  if (neg) return {Duration(static_cast<int64_t>(0 - d)), {}};  // 1<<63 wraps to the minimum
  // A positive result must fit in int64, so exactly 1<<63 is accepted only with a minus sign.
  if (d > kOneShl63 - 1) return {Duration(0), InvalidDuration(orig)};
  return {Duration(static_cast<int64_t>(d)), {}};
}

// Builds the text right to left in a 32-byte buffer. Below one second it uses a single unit (ns,
// µs or ms) with up to 3 or 6 fraction digits. From one second up it uses h, m and s, with up to
// nine fraction digits on the seconds, so 90 s gives 1m30s.
std::string FormatDuration(Duration dur) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = dur.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the most negative int64, whose magnitude does not
  // fit in int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // micro sign, U+00B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Minutes and hours appear only when nonzero, but smaller fields are always written once a
    // larger one appears, so six hours gives 6h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Every trailing slash is removed, so "/" becomes empty. The result is a view into s.
std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// n counts bytes. When s is longer, the first n bytes are followed by the three-byte ellipsis
// U+2026, so the result can be n + 3 bytes long.
std::string truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "\u2026";
  return out;
}

}  // namespace brenlow::base
