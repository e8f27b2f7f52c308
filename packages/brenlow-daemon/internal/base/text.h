// Text helpers shared by every module: quoting, Unicode-aware trimming and lower-casing, the
// duration syntax and its printed form, and the byte cut used for bodies in error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::base {

// One UTF-8 sequence from the front of s: the character and its length in bytes. An invalid or
// cut-off sequence (overlong forms and surrogates included) gives U+FFFD with length 1; an empty
// s gives U+FFFD with length 0.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
// Appends c in UTF-8; a surrogate or a value past U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t c);

// True for the printable characters: letters, marks, numbers, punctuation, symbols and the ASCII
// space (no other space, no control or format character, nothing unassigned).
bool IsPrint(char32_t c);

// %q: the text in double quotes; a backslash before " and \; \a \b \f \n \r \t \v for those
// controls, other control and non-printable characters in hexadecimal form (\x00, \u00ad,
// \U000e0001), invalid UTF-8 bytes as \xNN; printable non-ASCII characters kept as they are.
std::string Quote(std::string_view s);

// True for the Unicode White_Space characters (ASCII space, \t \n \v \f \r, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t c);
// White space removed at both ends.
std::string TrimSpace(std::string_view s);
// The same, as a view into s (nothing is copied).
std::string_view TrimSpaceView(std::string_view s);
// s without the "/" characters at its end, all of them ("a//" and "a" give "a", "/" gives ""): a
// base address or a folder ready for "/" and a name. A view into s.
std::string_view TrimTrailingSlashes(std::string_view s);
// Splits at every run of white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);
// Unicode-aware lower-casing (simple one-to-one mappings, so U+0130 becomes "i"). Each invalid
// UTF-8 byte becomes U+FFFD, except in pure ASCII text, which cannot hold any.
std::string ToLower(std::string_view s);
// Equal under Unicode simple case folding (K, k and the Kelvin sign U+212A all match). Invalid
// UTF-8 bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);
// Every occurrence of sep splits and empty fields are kept: Split("", ",") is {""}, Split("a,",
// ",") is {"a", ""}. An empty sep splits into single UTF-8 sequences (an invalid byte alone).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The duration syntax: optional sign, then number+unit pairs (ns, us, µs, μs, ms, s, m, h);
// "0" alone needs no unit; a value outside the signed 64-bit nanosecond range fails. The error
// reads `time: invalid duration "<text>"`, `time: unknown unit "<unit>" in duration "<text>"` or
// `time: missing unit in duration "<text>"`. Those quotes are not %q: a backslash goes before " and
// \, and every byte below 0x20 or from 0x80 up is written \xNN ("5\xc2\xb5").
Result<Duration> ParseDuration(std::string_view s);
// 0s, 1.5µs, 500ms, 30s, 59.5s, 1m0s, 1h30m0s, 6h0m0s, -1h0m0s.
std::string FormatDuration(Duration d);

// At most n bytes of s; when cut, followed by U+2026 (so at most n + 3 bytes). Counts bytes.
std::string truncate(std::string_view s, size_t n);

}  // namespace brenlow::base
