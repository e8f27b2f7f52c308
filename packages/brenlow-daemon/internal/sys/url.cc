/*
 * Splits address text into the fields of URL and writes them back out, and also provides
 * percent-escaping, form-style query parsing and encoding, scheme reading and the https check.
 * ParseURL cuts off the fragment first, then the scheme (read by URLScheme), then the query. It
 * then either keeps the rest as opaque text or takes the "//" authority off and checks its port.
 * The path is decoded with Unescape, and the text as written is kept in RawPath when re-escaping
 * would not give it back. URL::String joins the fields again and prefers RawPath over re-escaping
 * Path.
 */
#include "internal/sys/url.h"

#include <optional>

#include "internal/base/text.h"

namespace brenlow::sys {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Gives -1 for a non-hex character, which callers test with < 0.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// High nibble first, upper case: a blank (0x20) becomes "%20".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 15];
}

// Path characters that stay as they are when a path is written.
bool PathKeeps(char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Whether a path as written is exactly how it may be written again.
bool ValidEncodedPath(std::string_view s) {
  // Allows the sub-delimiters and '%' beyond what PathKeeps keeps, so "/%2F" counts as valid;
  // ParseURL has already checked every escape before calling this.
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (!PathKeeps(c)) return false;
    }
  }
  return true;
}

// Every byte that PathKeeps refuses becomes %XX, so "/p q" gives "/p%20q"; ParseURL compares this
// with the raw text to decide on RawPath.
std::string EscapePath(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (PathKeeps(c)) {
      out += c;
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Percent-decoding; with form set, "+" is a blank. nullopt on a bad escape, with the escape in bad.
std::optional<std::string> Unescape(std::string_view s, bool form, std::string* bad = nullptr) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Two hex digits must follow the '%': for "%2" at the end, i+2 equals the size, and bad gets
      // "%2".
      if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
        if (bad) *bad = std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return std::nullopt;
      }
      // "%2F" gives 2*16+15 = 47, which is '/'.
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else if (c == '+' && form) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

base::Error ParseError(std::string_view raw, std::string_view why) {
  return base::New(fmt::format("parse {}: {}", base::Quote(raw), why));
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A blank turns into '+', so "a b&" gives "a+b%26".
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values v;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs ("a&&b") and pairs holding ';' are skipped. A pair without '=' gets an empty
    // value, and a repeated key appends in order.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    v[*key].push_back(*value);
  }
  return v;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      // '&' goes only between pairs; since Values is a std::map, keys come out in byte order.
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string URLScheme(std::string_view raw) {
  const size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    const char c = raw[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first character must be a letter; any other character before the colon, such as '/' or
    // '#', means there is no scheme.
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return "";
    }
  }
  return base::ToLower(raw.substr(0, colon));
}

bool IsHttps(std::string_view url, bool need_authority) {
  if (URLScheme(url) != "https") return false;
  return !need_authority || (url.substr(6).starts_with("//") && url.size() > 8);
}

base::Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return {{}, ParseError(raw, "net/url: invalid control character in URL")};
    }
  }
  URL u;
  std::string_view rest = raw;
  // The fragment is cut first, so a '?' or ':' inside it does not count as part of the query or
  // scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  // URLScheme returns empty for ":x", so without this check the input would reach the
  // first-segment colon error instead.
  if (rest.starts_with(':')) return {{}, ParseError(raw, "missing protocol scheme")};
  u.Scheme = URLScheme(rest);
  if (!u.Scheme.empty()) rest = rest.substr(u.Scheme.size() + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    // Records a "?" with nothing after it, so that String writes it again.
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return {std::move(u), {}};
    }
    // With no scheme and no leading '/', a colon before the first '/' (or with no '/' at all) is
    // refused; "1a:x" ends here.
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return {{}, ParseError(raw, "first path segment in URL cannot contain colon")};
    }
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    // The query is already gone, so the authority runs up to the first '/'.
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.HasAuthority = true;
    // rfind: the last '@' separates userinfo from the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      u.HasUser = true;
      authority = authority.substr(at + 1);
    }
    // A port, when named, is digits only.
    std::string_view after_host = authority;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) {
        return {{}, ParseError(raw, "missing ']' in host")};
      }
      after_host = authority.substr(close + 1);
      // After a bracketed host only ":port" may follow.
      if (!after_host.empty() && after_host[0] != ':') {
        return {
            {},
            ParseError(raw, fmt::format("invalid port {} after host", base::Quote(after_host)))};
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      // Otherwise the last colon starts the port: "h:x" gives ":x", which fails the digit check
      // below, while an empty port after ':' passes.
      after_host = authority.substr(colon);
    } else {
      after_host = {};
    }
    if (after_host.starts_with(':')) {
      for (char c : after_host.substr(1)) {
        if (c < '0' || c > '9') {
          return {
              {},
              ParseError(raw, fmt::format("invalid port {} after host", base::Quote(after_host)))};
        }
      }
    }
    u.Host = std::string(authority);
  }
  std::string bad;
  auto path = Unescape(rest, false, &bad);
  if (!path) return {{}, ParseError(raw, fmt::format("invalid URL escape {}", base::Quote(bad)))};
  u.Path = std::move(*path);
  // "/p%20q/%2F" decodes to "/p q//" but re-escapes as "/p%20q//", so the raw form is kept and
  // written back exactly.
  if (EscapePath(u.Path) != rest && ValidEncodedPath(rest)) u.RawPath = std::string(rest);
  return {std::move(u), {}};
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      // "//" is written whenever an authority was parsed, even with an empty host.
      if (HasAuthority || !Host.empty() || !Path.empty() || HasUser) out += "//";
      if (HasUser) out += User + "@";
      out += Host;
    }
    std::string path = RawPath.empty() ? EscapePath(Path) : RawPath;
    // A relative path after a host gets a '/' so that the two do not run together.
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (HasFragment) out += "#" + Fragment;
  return out;
}

}  // namespace brenlow::sys
