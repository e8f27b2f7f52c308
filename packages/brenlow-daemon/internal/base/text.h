// Text helpers shared by every module: quoting, Unicode-aware trimming and lower-casing, the
// duration syntax and its printed form, and the byte cut used for bodies in error texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::base {

// %q: the text in double quotes; a backslash before " and \; \a \b \f \n \r \t \v for those
// controls, other control and non-printable characters in hexadecimal form (\x00, \u00ad, \U000e0001),
// invalid UTF-8 bytes as \xNN; printable non-ASCII characters kept as they are.
std::string Quote(std::string_view s);

// True for the Unicode White_Space characters (ASCII space, \t \n \v \f \r, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t c);
// White space removed at both ends.
std::string TrimSpace(std::string_view s);
// Splits at every run of white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);
// Unicode-aware lower-casing; invalid UTF-8 bytes are kept.
std::string ToLower(std::string_view s);
// Equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Every occurrence of sep splits; n empty-string fields are kept.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The duration syntax: optional sign, then number+unit pairs (ns, us, µs, μs, ms, s, m, h);
// "0" alone needs no unit. The error reads `time: invalid duration "<text>"` (the text %q-quoted)
// or `time: unknown unit "<unit>" in duration "<text>"` / `time: missing unit in duration "<text>"`.
Result<Duration> ParseDuration(std::string_view s);
// 0s, 1.5µs, 500ms, 30s, 59.5s, 1m0s, 1h30m0s, 6h0m0s, -1h0m0s.
std::string FormatDuration(Duration d);

// At most n bytes of s; when cut, followed by U+2026 (so at most n + 3 bytes). Counts bytes.
std::string truncate(std::string_view s, size_t n);

}  // namespace brenlow::base
