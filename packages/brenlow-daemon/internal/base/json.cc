#include "internal/base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace brenlow::base::json {

namespace detail {

// The text of a parsed object or array, cut from the shared input when first asked for.
struct LazyRaw {
  std::shared_ptr<const std::string> source;
  size_t offset = 0;
  size_t length = 0;
  std::once_flag once;
  std::string text;

  const std::string& Get() {
    std::call_once(once, [this] {
      text.assign(*source, offset, length);
      source.reset();
    });
    return text;
  }
};

}  // namespace detail

namespace {

constexpr size_t kMaxDepth = 10000;  // Go's limit
constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t r;
  size_t n;
};

// One rune at s[i] as Go's utf8.DecodeRune reads it: an invalid or truncated sequence is
// (U+FFFD, 1), so each bad byte is replaced on its own.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                    (b(3) & 0x3F)),
              4};
    }
  }
  return {kReplacement, 1};
}

bool IsInvalid(const Rune& r) { return r.r == kReplacement && r.n == 1; }

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Simple case folding of non-ASCII runes: runs {first, last, stride, delta} where every stride-th
// rune from first to last folds to itself plus delta. Each class of runes equal under folding maps
// to its smallest member (ASCII letters: the lower case one, so the Kelvin sign folds to 'k' and
// the long s to 's'). Generated from the Unicode case folding data (C and S entries).
struct FoldRun {
  char32_t first, last;
  int stride, delta;
};
constexpr FoldRun kFoldRuns[] = {
    {0xE0, 0xF6, 1, -32},        {0xF8, 0xFE, 1, -32},        {0x101, 0x12F, 2, -1},
    {0x133, 0x137, 2, -1},       {0x13A, 0x148, 2, -1},       {0x14B, 0x177, 2, -1},
    {0x178, 0x178, 1, -121},     {0x17A, 0x17E, 2, -1},       {0x17F, 0x17F, 1, -268},
    {0x183, 0x185, 2, -1},       {0x188, 0x188, 1, -1},       {0x18C, 0x18C, 1, -1},
    {0x192, 0x192, 1, -1},       {0x199, 0x199, 1, -1},       {0x1A1, 0x1A5, 2, -1},
    {0x1A8, 0x1A8, 1, -1},       {0x1AD, 0x1AD, 1, -1},       {0x1B0, 0x1B0, 1, -1},
    {0x1B4, 0x1B6, 2, -1},       {0x1B9, 0x1B9, 1, -1},       {0x1BD, 0x1BD, 1, -1},
    {0x1C5, 0x1C5, 1, -1},       {0x1C6, 0x1C6, 1, -2},       {0x1C8, 0x1C8, 1, -1},
    {0x1C9, 0x1C9, 1, -2},       {0x1CB, 0x1CB, 1, -1},       {0x1CC, 0x1CC, 1, -2},
    {0x1CE, 0x1DC, 2, -1},       {0x1DD, 0x1DD, 1, -79},      {0x1DF, 0x1EF, 2, -1},
    {0x1F2, 0x1F2, 1, -1},       {0x1F3, 0x1F3, 1, -2},       {0x1F5, 0x1F5, 1, -1},
    {0x1F6, 0x1F6, 1, -97},      {0x1F7, 0x1F7, 1, -56},      {0x1F9, 0x21F, 2, -1},
    {0x220, 0x220, 1, -130},     {0x223, 0x233, 2, -1},       {0x23C, 0x23C, 1, -1},
    {0x23D, 0x23D, 1, -163},     {0x242, 0x242, 1, -1},       {0x243, 0x243, 1, -195},
    {0x247, 0x24F, 2, -1},       {0x253, 0x253, 1, -210},     {0x254, 0x254, 1, -206},
    {0x256, 0x257, 1, -205},     {0x259, 0x259, 1, -202},     {0x25B, 0x25B, 1, -203},
    {0x260, 0x260, 1, -205},     {0x263, 0x263, 1, -207},     {0x268, 0x268, 1, -209},
    {0x269, 0x269, 1, -211},     {0x26F, 0x26F, 1, -211},     {0x272, 0x272, 1, -213},
    {0x275, 0x275, 1, -214},     {0x280, 0x280, 1, -218},     {0x283, 0x283, 1, -218},
    {0x288, 0x288, 1, -218},     {0x289, 0x289, 1, -69},      {0x28A, 0x28B, 1, -217},
    {0x28C, 0x28C, 1, -71},      {0x292, 0x292, 1, -219},     {0x371, 0x373, 2, -1},
    {0x377, 0x377, 1, -1},       {0x399, 0x399, 1, -84},      {0x39C, 0x39C, 1, -743},
    {0x3AC, 0x3AC, 1, -38},      {0x3AD, 0x3AF, 1, -37},      {0x3B1, 0x3B8, 1, -32},
    {0x3B9, 0x3B9, 1, -116},     {0x3BA, 0x3BB, 1, -32},      {0x3BC, 0x3BC, 1, -775},
    {0x3BD, 0x3C1, 1, -32},      {0x3C2, 0x3C2, 1, -31},      {0x3C3, 0x3CB, 1, -32},
    {0x3CC, 0x3CC, 1, -64},      {0x3CD, 0x3CE, 1, -63},      {0x3D0, 0x3D0, 1, -62},
    {0x3D1, 0x3D1, 1, -57},      {0x3D5, 0x3D5, 1, -47},      {0x3D6, 0x3D6, 1, -54},
    {0x3D7, 0x3D7, 1, -8},       {0x3D9, 0x3EF, 2, -1},       {0x3F0, 0x3F0, 1, -86},
    {0x3F1, 0x3F1, 1, -80},      {0x3F3, 0x3F3, 1, -116},     {0x3F4, 0x3F4, 1, -92},
    {0x3F5, 0x3F5, 1, -96},      {0x3F8, 0x3F8, 1, -1},       {0x3F9, 0x3F9, 1, -7},
    {0x3FB, 0x3FB, 1, -1},       {0x3FD, 0x3FF, 1, -130},     {0x430, 0x44F, 1, -32},
    {0x450, 0x45F, 1, -80},      {0x461, 0x481, 2, -1},       {0x48B, 0x4BF, 2, -1},
    {0x4C2, 0x4CE, 2, -1},       {0x4CF, 0x4CF, 1, -15},      {0x4D1, 0x52F, 2, -1},
    {0x561, 0x586, 1, -48},      {0x13F8, 0x13FD, 1, -8},     {0x1C80, 0x1C80, 1, -6254},
    {0x1C81, 0x1C81, 1, -6253},  {0x1C82, 0x1C82, 1, -6244},  {0x1C83, 0x1C84, 1, -6242},
    {0x1C85, 0x1C85, 1, -6243},  {0x1C86, 0x1C86, 1, -6236},  {0x1C87, 0x1C87, 1, -6181},
    {0x1C90, 0x1CBA, 1, -3008},  {0x1CBD, 0x1CBF, 1, -3008},  {0x1E01, 0x1E95, 2, -1},
    {0x1E9B, 0x1E9B, 1, -59},    {0x1E9E, 0x1E9E, 1, -7615},  {0x1EA1, 0x1EFF, 2, -1},
    {0x1F08, 0x1F0F, 1, -8},     {0x1F18, 0x1F1D, 1, -8},     {0x1F28, 0x1F2F, 1, -8},
    {0x1F38, 0x1F3F, 1, -8},     {0x1F48, 0x1F4D, 1, -8},     {0x1F59, 0x1F5F, 2, -8},
    {0x1F68, 0x1F6F, 1, -8},     {0x1F88, 0x1F8F, 1, -8},     {0x1F98, 0x1F9F, 1, -8},
    {0x1FA8, 0x1FAF, 1, -8},     {0x1FB8, 0x1FB9, 1, -8},     {0x1FBA, 0x1FBB, 1, -74},
    {0x1FBC, 0x1FBC, 1, -9},     {0x1FBE, 0x1FBE, 1, -7289},  {0x1FC8, 0x1FCB, 1, -86},
    {0x1FCC, 0x1FCC, 1, -9},     {0x1FD8, 0x1FD9, 1, -8},     {0x1FDA, 0x1FDB, 1, -100},
    {0x1FE8, 0x1FE9, 1, -8},     {0x1FEA, 0x1FEB, 1, -112},   {0x1FEC, 0x1FEC, 1, -7},
    {0x1FF8, 0x1FF9, 1, -128},   {0x1FFA, 0x1FFB, 1, -126},   {0x1FFC, 0x1FFC, 1, -9},
    {0x2126, 0x2126, 1, -7549},  {0x212A, 0x212A, 1, -8383},  {0x212B, 0x212B, 1, -8294},
    {0x214E, 0x214E, 1, -28},    {0x2170, 0x217F, 1, -16},    {0x2184, 0x2184, 1, -1},
    {0x24D0, 0x24E9, 1, -26},    {0x2C30, 0x2C5F, 1, -48},    {0x2C61, 0x2C61, 1, -1},
    {0x2C62, 0x2C62, 1, -10743}, {0x2C63, 0x2C63, 1, -3814},  {0x2C64, 0x2C64, 1, -10727},
    {0x2C65, 0x2C65, 1, -10795}, {0x2C66, 0x2C66, 1, -10792}, {0x2C68, 0x2C6C, 2, -1},
    {0x2C6D, 0x2C6D, 1, -10780}, {0x2C6E, 0x2C6E, 1, -10749}, {0x2C6F, 0x2C6F, 1, -10783},
    {0x2C70, 0x2C70, 1, -10782}, {0x2C73, 0x2C73, 1, -1},     {0x2C76, 0x2C76, 1, -1},
    {0x2C7E, 0x2C7F, 1, -10815}, {0x2C81, 0x2CE3, 2, -1},     {0x2CEC, 0x2CEE, 2, -1},
    {0x2CF3, 0x2CF3, 1, -1},     {0x2D00, 0x2D25, 1, -7264},  {0x2D27, 0x2D27, 1, -7264},
    {0x2D2D, 0x2D2D, 1, -7264},  {0xA641, 0xA649, 2, -1},     {0xA64A, 0xA64A, 1, -35266},
    {0xA64B, 0xA64B, 1, -35267}, {0xA64D, 0xA66D, 2, -1},     {0xA681, 0xA69B, 2, -1},
    {0xA723, 0xA72F, 2, -1},     {0xA733, 0xA76F, 2, -1},     {0xA77A, 0xA77C, 2, -1},
    {0xA77D, 0xA77D, 1, -35332}, {0xA77F, 0xA787, 2, -1},     {0xA78C, 0xA78C, 1, -1},
    {0xA78D, 0xA78D, 1, -42280}, {0xA791, 0xA793, 2, -1},     {0xA797, 0xA7A9, 2, -1},
    {0xA7AA, 0xA7AA, 1, -42308}, {0xA7AB, 0xA7AB, 1, -42319}, {0xA7AC, 0xA7AC, 1, -42315},
    {0xA7AD, 0xA7AD, 1, -42305}, {0xA7AE, 0xA7AE, 1, -42308}, {0xA7B0, 0xA7B0, 1, -42258},
    {0xA7B1, 0xA7B1, 1, -42282}, {0xA7B2, 0xA7B2, 1, -42261}, {0xA7B5, 0xA7C3, 2, -1},
    {0xA7C4, 0xA7C4, 1, -48},    {0xA7C5, 0xA7C5, 1, -42307}, {0xA7C6, 0xA7C6, 1, -35384},
    {0xA7C8, 0xA7CA, 2, -1},     {0xA7D1, 0xA7D1, 1, -1},     {0xA7D7, 0xA7D9, 2, -1},
    {0xA7F6, 0xA7F6, 1, -1},     {0xAB53, 0xAB53, 1, -928},   {0xAB70, 0xABBF, 1, -38864},
    {0xFF41, 0xFF5A, 1, -32},    {0x10428, 0x1044F, 1, -40},  {0x104D8, 0x104FB, 1, -40},
    {0x10597, 0x105A1, 1, -39},  {0x105A3, 0x105B1, 1, -39},  {0x105B3, 0x105B9, 1, -39},
    {0x105BB, 0x105BC, 1, -39},  {0x10CC0, 0x10CF2, 1, -64},  {0x118C0, 0x118DF, 1, -32},
    {0x16E60, 0x16E7F, 1, -32},  {0x1E922, 0x1E943, 1, -34}};

char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const auto* it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), r,
                                    [](char32_t x, const FoldRun& run) { return x < run.first; });
  if (it == std::begin(kFoldRuns)) return r;
  --it;
  if (r > it->last || (r - it->first) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(r) + it->delta);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    if (ra.r != rb.r && Fold(ra.r) != Fold(rb.r)) return false;
    i += ra.n;
    j += rb.n;
  }
  return i == a.size() && j == b.size();
}

// The offending byte in an error message, as Go's decoder shows it.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return R"('\'')";
    case '"':
      return R"('"')";
    case '\\':
      return R"('\\')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return std::string{'\'', static_cast<char>(c), '\''};
  // Go quotes the byte as the rune U+0080..U+00FF; the C1 controls, no-break space and soft hyphen
  // are not printable.
  if (c < 0xA1 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  AppendUtf8(s, c);
  return s + "'";
}

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[v >> 12 & 0xF];
  out += kHex[v >> 8 & 0xF];
  out += kHex[v >> 4 & 0xF];
  out += kHex[v & 0xF];
}

// Go's encodeState.string with HTML escaping (the escapes of Go before \b and \f got short forms).
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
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

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compacts text that is known to be valid JSON, as Go compacts a RawMessage.
void AppendCompactValid(std::string& out, std::string_view text) {
  bool in_string = false;
  size_t start = 0;  // start of the bytes not yet copied
  const auto flush = [&](size_t i) { out.append(text, start, i - start); };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto uc = static_cast<unsigned char>(c);
    if (!in_string) {
      if (IsSpace(c)) {
        flush(i);
        start = ++i;
        continue;
      }
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '\\') {
      i += 2;  // the escaped character stays as written; \u's digits are plain characters
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      flush(i);
      AppendUnicodeEscape(out, uc);
      start = ++i;
      continue;
    }
    if (uc < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(text, i);
    if (IsInvalid(r) || r.r == 0x2028 || r.r == 0x2029) {
      flush(i);
      AppendUnicodeEscape(out, IsInvalid(r) ? 0xFFFD : r.r);
      start = i + r.n;
    }
    i += r.n;
  }
  flush(text.size());
}

// The double of a valid number literal; false when it lies beyond the double range (Go's
// strconv.ParseFloat fails there, while numbers too small to represent read as zero).
bool ParseDouble(std::string_view lit, double* out) {
  double d = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc() && p == lit.data() + lit.size()) {
    *out = d;
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  const std::string copy(lit);
  d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return false;
  *out = d;
  return true;
}

bool ParseInt64(std::string_view lit, int64_t* out) {
  if (lit.empty()) return false;
  size_t digits = lit[0] == '-' ? 1 : 0;
  if (digits == lit.size()) return false;
  for (size_t i = digits; i < lit.size(); ++i) {
    if (!IsDigit(lit[i])) return false;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || p != lit.data() + lit.size()) return false;
  *out = v;
  return true;
}

// False for the texts of NaN and the infinities that Value(double) holds.
bool IsFiniteNumberText(const std::string& t) {
  const size_t first = !t.empty() && t[0] == '-' ? 1 : 0;
  return first < t.size() && IsDigit(t[first]);
}

// The shortest round-trip digits of a finite double in scientific form ("1.5e+20").
std::string_view Scientific(double d, char (&buf)[64]) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return {buf, static_cast<size_t>(end - buf)};
}

// The decimal exponent of a Scientific text.
int Exponent(std::string_view sci) {
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  return exp;
}

// The shortest round-trip digits in plain notation, padded with zeros as Go's 'f' format with
// precision -1 (std::to_chars' fixed form would print every digit of a large double).
std::string Plain(double d) {
  char buf[64];
  const std::string_view sci = Scientific(d, buf);
  const int exp = Exponent(sci);
  std::string digits;
  std::string sign;
  for (char c : sci.substr(0, sci.find('e'))) {
    if (c == '-') sign = "-";
    if (IsDigit(c)) digits += c;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) return sign + "0." + std::string(-exp - 1, '0') + digits;
  if (exp + 1 >= n) return sign + digits + std::string(exp + 1 - n, '0');
  return sign + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
}

}  // namespace

// One pass over the input; containers are kept on an explicit stack, so nesting costs heap, not
// call stack.
class Parser {
 public:
  Parser(std::string_view in, bool build, std::shared_ptr<const std::string> source)
      : in_(in), build_(build), source_(std::move(source)) {}

  bool Run(Value* root) {
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (AtEnd()) return Eof();
      Value v;
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (stack_.size() >= kMaxDepth) return Fail(c, "exceeded max depth");
        stack_.push_back(Frame{});
        Frame& f = stack_.back();
        f.start = pos_++;
        if (build_) f.v.type_ = c == '{' ? Type::Object : Type::Array;
        f.object = c == '{';
        SkipSpace();
        if (AtEnd()) return Eof();
        if (in_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          v = Close();
        } else if (c == '[') {
          continue;
        } else if (!Key(f)) {
          return false;
        } else {
          continue;
        }
      } else if (!Scalar(&v)) {
        return false;
      }
      // v is complete: hand it to its container and close containers as far as they end here.
      for (;;) {
        if (stack_.empty()) {
          SkipSpace();
          if (!AtEnd()) return Fail(in_[pos_], "after top-level value");
          if (build_) *root = std::move(v);
          return true;
        }
        Frame& f = stack_.back();
        if (build_) {
          if (f.object) {
            f.v.members_.emplace_back(std::move(f.key), std::move(v));
          } else {
            f.v.items_.push_back(std::move(v));
          }
        }
        SkipSpace();
        if (AtEnd()) return Eof();
        const char d = in_[pos_];
        if (d == ',') {
          ++pos_;
          if (f.object) {
            SkipSpace();
            if (AtEnd()) return Eof();
            if (!Key(f)) return false;
          }
          break;
        }
        if (d == (f.object ? '}' : ']')) {
          ++pos_;
          v = Close();
          continue;
        }
        return Fail(d, f.object ? "after object key:value pair" : "after array element");
      }
    }
  }

  Error err() const { return err_; }

 private:
  struct Frame {
    Value v;
    size_t start = 0;
    bool object = false;
    std::string key;
  };

  bool AtEnd() const { return pos_ >= in_.size(); }
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }
  bool Eof() {
    err_ = MakeError<SyntaxError>("unexpected end of JSON input", in_.size());
    return false;
  }
  bool Fail(char c, std::string_view context) {
    err_ = MakeError<SyntaxError>(
        fmt::format("invalid character {} {}", QuoteChar(static_cast<unsigned char>(c)), context),
        pos_);
    return false;
  }

  Value Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (build_) {
      f.v.parsed_ = true;
      f.v.lazy_ = std::make_shared<detail::LazyRaw>();
      f.v.lazy_->source = source_;
      f.v.lazy_->offset = f.start;
      f.v.lazy_->length = pos_ - f.start;
    }
    return std::move(f.v);
  }

  // An object key and its colon; pos_ is at the key's first character.
  bool Key(Frame& f) {
    if (in_[pos_] != '"') return Fail(in_[pos_], "looking for beginning of object key string");
    f.key.clear();
    if (!String(build_ ? &f.key : nullptr)) return false;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (in_[pos_] != ':') return Fail(in_[pos_], "after object key");
    ++pos_;
    return true;
  }

  bool Scalar(Value* v) {
    const size_t start = pos_;
    const char c = in_[pos_];
    if (c == '"') {
      if (!String(build_ ? &v->text_ : nullptr)) return false;
      if (build_) {
        v->type_ = Type::String;
        v->raw_.assign(in_, start, pos_ - start);
      }
    } else if (c == '-' || IsDigit(c)) {
      if (!Number()) return false;
      if (build_) {
        v->type_ = Type::Number;
        v->text_.assign(in_, start, pos_ - start);
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      for (size_t k = 1; k < word.size(); ++k) {
        ++pos_;
        if (AtEnd()) return Eof();
        if (in_[pos_] != word[k]) {
          return Fail(in_[pos_], fmt::format("in literal {} (expecting '{}')", word, word[k]));
        }
      }
      ++pos_;
      if (build_) {
        v->type_ = c == 'n' ? Type::Null : Type::Bool;
        v->bool_ = c == 't';
      }
    } else {
      return Fail(c, "looking for beginning of value");
    }
    v->parsed_ = build_;
    return true;
  }

  bool Digits() {
    while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    return true;
  }

  bool Number() {
    if (in_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(in_[pos_])) return Fail(in_[pos_], "in numeric literal");
    }
    if (in_[pos_++] != '0') Digits();
    if (!AtEnd() && in_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(in_[pos_])) return Fail(in_[pos_], "after decimal point in numeric literal");
      Digits();
    }
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (AtEnd()) return Eof();
      if (in_[pos_] == '+' || in_[pos_] == '-') {
        ++pos_;
        if (AtEnd()) return Eof();
      }
      if (!IsDigit(in_[pos_])) return Fail(in_[pos_], "in exponent of numeric literal");
      Digits();
    }
    return true;
  }

  // Four hex digits at p, or -1 when they are not all there.
  int Hex4(size_t p) const {
    if (p + 4 > in_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = HexValue(in_[p + k]);
      if (h < 0) return -1;
      v = v << 4 | h;
    }
    return v;
  }

  // A string literal at pos_ (the opening quote); decoded into out unless out is null.
  bool String(std::string* out) {
    ++pos_;
    size_t chunk = pos_;
    const auto flush = [&] {
      if (out) out->append(in_, chunk, pos_ - chunk);
    };
    for (;;) {
      if (AtEnd()) return Eof();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        flush();
        if (!Escape(out)) return false;
        chunk = pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const Rune r = DecodeRune(in_, pos_);
      if (IsInvalid(r)) {
        flush();
        if (out) AppendUtf8(*out, kReplacement);
        chunk = ++pos_;
        continue;
      }
      pos_ += r.n;
    }
  }

  // An escape at pos_ (the backslash).
  bool Escape(std::string* out) {
    ++pos_;
    if (AtEnd()) return Eof();
    const char e = in_[pos_];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return Fail(e, "in string escape code");
    }
    if (plain) {
      if (out) *out += plain;
      ++pos_;
      return true;
    }
    ++pos_;
    for (size_t k = 0; k < 4; ++k) {
      if (AtEnd()) return Eof();
      if (HexValue(in_[pos_]) < 0) return Fail(in_[pos_], "in \\u hexadecimal character escape");
      ++pos_;
    }
    auto r = static_cast<char32_t>(Hex4(pos_ - 4));
    if (r >= 0xD800 && r < 0xE000) {
      // A pair takes the next \u escape when that is a low surrogate; anything else makes this
      // one U+FFFD and the next escape is read on its own.
      const int lo =
          (r < 0xDC00 && pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u')
              ? Hex4(pos_ + 2)
              : -1;
      if (lo >= 0xDC00 && lo < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
        pos_ += 6;
      } else {
        r = kReplacement;
      }
    }
    if (out) AppendUtf8(*out, r);
    return true;
  }

  std::string_view in_;
  bool build_;
  std::shared_ptr<const std::string> source_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  Error err_;
};

namespace detail {

struct Codec {
  enum class Mode { kWrite, kAsAny };

  struct Frame {
    const Value* v;
    std::vector<const Member*> order;  // objects
    size_t next = 0;
  };

  // Members in writing order: as given, or sorted by key in byte order keeping the last of equal
  // keys (a map holds each key once).
  static std::vector<const Member*> Order(const Value& v, bool sorted) {
    std::vector<const Member*> order;
    order.reserve(v.members_.size());
    for (const Member& m : v.members_) order.push_back(&m);
    if (!sorted) return order;
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return a->first < b->first; });
    std::vector<const Member*> unique;
    unique.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
      unique.push_back(order[i]);
    }
    return unique;
  }

  static void Fault(Error* err, Error e) {
    if (err && !*err) *err = std::move(e);
  }

  // Writes a scalar whole, or a container's opening bracket and pushes it.
  static void Open(std::string& out, const Value& v, Mode mode, std::vector<Frame>& stack,
                   Error* err) {
    if (v.is_raw_) {
      if (!v.raw_valid_) {
        Result<Value> p = Parse(v.raw_);
        Fault(err, Errorf("json: error calling MarshalJSON for type json.RawMessage: {}",
                          p.err.Message()));
        out += "null";
        return;
      }
      if (mode == Mode::kWrite) {
        AppendCompactValid(out, v.raw_);
        return;
      }
    }
    switch (v.type_) {
      case Type::Null:
        out += "null";
        return;
      case Type::Bool:
        out += v.bool_ ? "true" : "false";
        return;
      case Type::String:
        AppendQuoted(out, v.text_);
        return;
      case Type::Number:
        if (!IsFiniteNumberText(v.text_)) {
          Fault(err, Errorf("json: unsupported value: {}", v.text_));
          out += "null";
        } else if (mode == Mode::kAsAny) {
          double d = 0;
          if (!ParseDouble(v.text_, &d)) {
            Fault(err, Errorf("json: cannot unmarshal number {} into Go value of type float64",
                              v.text_));
            out += "null";
          } else {
            out += FormatNumber(d);
          }
        } else {
          out += v.text_;
        }
        return;
      case Type::Array:
        out += '[';
        stack.push_back(Frame{&v, {}, 0});
        return;
      case Type::Object:
        out += '{';
        stack.push_back(Frame{&v, Order(v, v.sorted_ || mode == Mode::kAsAny), 0});
        return;
    }
  }

  static void Write(std::string& out, const Value& root, Mode mode, Error* err) {
    std::vector<Frame> stack;
    Open(out, root, mode, stack, err);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const bool object = f.v->type_ == Type::Object;
      const size_t count = object ? f.order.size() : f.v->items_.size();
      if (f.next == count) {
        out += object ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      const Value* child;
      if (object) {
        const Member* m = f.order[f.next];
        AppendQuoted(out, m->first);
        out += ':';
        child = &m->second;
      } else {
        child = &f.v->items_[f.next];
      }
      ++f.next;
      Open(out, *child, mode, stack, err);  // may grow the stack: f is not used after this
    }
  }
};

}  // namespace detail

Value::~Value() {
  if (items_.empty() && members_.empty()) return;
  // Children are taken apart one level at a time, so a deep value never recurses.
  std::vector<Value> pending;
  const auto take = [&pending](Value& v) {
    for (Value& item : v.items_) {
      if (!item.items_.empty() || !item.members_.empty()) pending.push_back(std::move(item));
    }
    for (Member& m : v.members_) {
      if (!m.second.items_.empty() || !m.second.members_.empty()) {
        pending.push_back(std::move(m.second));
      }
    }
    v.items_.clear();
    v.members_.clear();
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

Value::Value(bool b) : type_(Type::Bool), bool_(b) {}
Value::Value(int64_t v) : type_(Type::Number), text_(std::to_string(v)) {}
Value::Value(uint64_t v) : type_(Type::Number), text_(std::to_string(v)) {}
Value::Value(double v) : type_(Type::Number), text_(FormatNumber(v)) {}
Value::Value(std::string s) : type_(Type::String), text_(std::move(s)) {}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Record(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

Value Value::Map(std::vector<Member> members) {
  Value v = Record(std::move(members));
  v.sorted_ = true;
  return v;
}

Value Value::Raw(std::string text) {
  Value v;
  if (Result<Value> p = Parse(text); p.ok()) {
    v = std::move(p.value);
    v.raw_valid_ = true;
  }
  v.is_raw_ = true;
  v.parsed_ = false;
  v.lazy_.reset();
  v.raw_ = std::move(text);
  return v;
}

const std::string& Value::raw() const {
  static const std::string kNull = "null", kTrue = "true", kFalse = "false";
  if (lazy_) return lazy_->Get();
  if (parsed_) {
    switch (type_) {
      case Type::Null:
        return kNull;
      case Type::Bool:
        return bool_ ? kTrue : kFalse;
      case Type::Number:
        return text_;
      default:
        break;
    }
  }
  return raw_;
}

std::optional<bool> Value::GetBool() const {
  if (type_ != Type::Bool) return std::nullopt;
  return bool_;
}

const std::string* Value::GetString() const { return type_ == Type::String ? &text_ : nullptr; }

std::optional<int64_t> Value::GetInt64() const {
  int64_t v = 0;
  if (type_ != Type::Number || !ParseInt64(text_, &v)) return std::nullopt;
  return v;
}

std::optional<double> Value::GetDouble() const {
  double d = 0;
  if (type_ != Type::Number || !IsFiniteNumberText(text_) || !ParseDouble(text_, &d)) {
    return std::nullopt;
  }
  return d;
}

const std::vector<Value>* Value::GetArray() const {
  return type_ == Type::Array ? &items_ : nullptr;
}

const std::vector<Member>* Value::GetMembers() const {
  return type_ == Type::Object ? &members_ : nullptr;
}

const Value* Value::Get(std::string_view name) const {
  if (type_ != Type::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

const Value* Value::Field(std::string_view name) const {
  if (type_ != Type::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name || EqualFold(it->first, name)) return &it->second;
  }
  return nullptr;
}

Result<Value> Parse(std::string_view text) {
  auto source = std::make_shared<const std::string>(text);
  Parser parser(*source, true, source);
  Result<Value> r;
  if (!parser.Run(&r.value)) {
    r.value = Value();
    r.err = parser.err();
  }
  return r;
}

bool Valid(std::string_view text) {
  Parser parser(text, false, nullptr);
  return parser.Run(nullptr);
}

std::string Encode(const Value& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

void EncodeTo(std::string& out, const Value& v) {
  detail::Codec::Write(out, v, detail::Codec::Mode::kWrite, nullptr);
}

Result<std::string> EncodeChecked(const Value& v) {
  Result<std::string> r;
  detail::Codec::Write(r.value, v, detail::Codec::Mode::kWrite, &r.err);
  if (r.err) r.value.clear();
  return r;
}

Result<std::string> EncodeAsAny(const Value& v) {
  Result<std::string> r;
  detail::Codec::Write(r.value, v, detail::Codec::Mode::kAsAny, &r.err);
  if (r.err) r.value.clear();
  return r;
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string Compact(std::string_view text) {
  std::string out;
  if (!Valid(text)) return out;
  out.reserve(text.size());
  AppendCompactValid(out, text);
  return out;
}

std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  const double a = std::fabs(d);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return Plain(d);
  char buf[64];
  std::string s(Scientific(d, buf));
  // Go writes e-07 as e-7.
  const size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

std::string FormatGeneral(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const std::string_view sci = Scientific(d, buf);
  const int exp = Exponent(sci);
  if (exp < -4 || exp >= 6) return std::string(sci);
  return Plain(d);
}

bool DecodeString(const Value* v, std::string& out) {
  if (!v || v->IsNull()) return true;
  const std::string* s = v->GetString();
  if (!s) return false;
  out = *s;
  return true;
}

bool DecodeBool(const Value* v, bool& out) {
  if (!v || v->IsNull()) return true;
  const auto b = v->GetBool();
  if (!b) return false;
  out = *b;
  return true;
}

bool DecodeInt64(const Value* v, int64_t& out) {
  if (!v || v->IsNull()) return true;
  const auto i = v->GetInt64();
  if (!i) return false;
  out = *i;
  return true;
}

bool DecodeDouble(const Value* v, double& out) {
  if (!v || v->IsNull()) return true;
  const auto d = v->GetDouble();
  if (!d) return false;
  out = *d;
  return true;
}

}  // namespace brenlow::base::json
