// Number literals: reading them as Go's strconv does, and writing doubles as Go's encoder and
// its %v do.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"

namespace brenlow::base::json {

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
bool IsFiniteNumberText(std::string_view t) {
  const size_t first = !t.empty() && t[0] == '-' ? 1 : 0;
  return first < t.size() && IsDigit(t[first]);
}

namespace {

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

}  // namespace brenlow::base::json
