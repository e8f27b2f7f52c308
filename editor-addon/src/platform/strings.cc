/*
 * Validates and trims UTF-8 by decoding one sequence at a time. DecodeAt yields U+FFFD with length
 * 1 for a bad lead byte, a truncated sequence or a bad continuation byte, and both public
 * functions walk the text through it.
 */
#include "platform/strings.h"

#include <cstdint>

namespace addon::platform {

namespace {

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence starting at s[i]; malformed bytes decode as themselves, which are
// never white space above 0x7f, so they stop the trim.
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t* len) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  // The sequence length comes from the lead byte's high bits: 110xxxxx gives 2, 1110xxxx gives 3,
  // 11110xxx gives 4, and a continuation byte or 0xf8 and above gives 0.
  int n = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return 0xfffd;
  }
  // The mask keeps only the payload bits of the lead byte: for n = 2, 0x7f >> 2 is 0x1f, five
  // bits.
  char32_t c = n == 1 ? b0 : b0 & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      *len = 1;
      return 0xfffd;
    }
    c = (c << 6) | (b & 0x3f);
  }
  *len = n;
  return c;
}

}  // namespace

std::string TrimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    if (!IsWhiteSpace(DecodeAt(text, begin, &len))) break;
    begin += len;
  }
  // end starts at begin, so all-white-space text yields an empty string; it then moves just past
  // each character that is not white space, which leaves trailing white space outside.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len;
    const char32_t c = DecodeAt(text, i, &len);
    i += len;
    if (!IsWhiteSpace(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> StringWithUTF8String(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view s(text);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = DecodeAt(s, i, &len);
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    const std::size_t shortest = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    // A decoded U+FFFD counts as an error unless the bytes at i really are EF BF BD, its own valid
    // encoding.
    const bool replaced = c == 0xfffd && s.compare(i, 3, "\xef\xbf\xbd") != 0;
    if (replaced || len != shortest || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
      return std::nullopt;
    i += len;
  }
  return std::string(s);
}

}  // namespace addon::platform
