// Web addresses: the one parser (scheme in lower case, authority, path, query, fragment), the
// https rule, form-style query decoding and encoding, and the text again. The job channel forms
// and logs its address with them; HTTPS requests and the release channel check their scheme.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace brenlow::sys {

struct URL {
  std::string Scheme;  // lower case; empty when the text has none
  std::string Opaque;  // the rest after "scheme:" when it does not start with "/"
  std::string User;    // userinfo as written, without "@"
  bool HasUser = false;
  std::string Host;  // host[:port] as written
  bool HasAuthority = false;
  std::string Path;         // decoded
  std::string RawPath;      // as written, when it differs from the plain encoding of Path
  std::string RawQuery;     // without "?"
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string Fragment;     // as written, without "#"
  bool HasFragment = false;

  // The address as text: the scheme, "//" and the authority, the path, "?" and the query when not
  // empty, "#" and the fragment.
  std::string String() const;
};

// Parses an address. Errors read `parse "TEXT": reason`.
base::Result<URL> ParseURL(std::string_view raw);

// The scheme of an address as ParseURL reads it, in lower case ("https"): a letter, then letters,
// digits, "+", "-" or ".", up to the first ":". Empty when the text has none ("h.example/x",
// ":x", "1a:x").
std::string URLScheme(std::string_view raw);

// The https rule: the address's scheme is "https", in any case. With need_authority, "//" and at
// least one more character must follow "https:" too: a base address that others are built on
// needs its host part ("https:" and "https:x" have none). Requests keep the plain rule, since the
// transport reads "https:/x" as https://x.
bool IsHttps(std::string_view url, bool need_authority = false);

// A query as a map from key to values in their order.
using Values = std::map<std::string, std::vector<std::string>>;

// Splits at "&"; each pair is key=value, both unescaped in form style ("+" is a blank). Pairs that
// hold ";" or do not unescape are dropped.
Values ParseQuery(std::string_view query);

// Keys in byte order, the values of one key in their order, each pair key=value, joined by "&";
// form-style escapes: letters, digits, "-", "_", "." and "~" stay, a blank becomes "+", every
// other byte %XX with upper-case hexadecimal digits.
std::string EncodeQuery(const Values& values);
std::string QueryEscape(std::string_view s);

}  // namespace brenlow::sys
