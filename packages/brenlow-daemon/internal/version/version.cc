/*
 * Compares version texts by their dot-separated numeric core, then by prerelease, and holds the
 * build's own version text. split trims the text, drops one leading 'v' and cuts off build
 * metadata, returning the core and the prerelease; numbers turns the core into integers, and at
 * pads the shorter list with zeros. Compare walks both lists to the longer length, and only on a
 * tie falls back to the prerelease rule.
 */
#include "internal/version/version.h"

#include <charconv>

#include "internal/base/text.h"

#ifndef BRENLOW_VERSION
// With no version given the text is empty, and Version below then becomes "dev".
#define BRENLOW_VERSION ""
#endif

namespace brenlow::version {
namespace {

std::string trim(std::string_view s) { return base::TrimSpace(s); }

}  // namespace

const std::string Version = std::string(BRENLOW_VERSION).empty() ? "dev" : BRENLOW_VERSION;

bool IsDevText(std::string_view v) { return v.empty() || v == "dev"; }
bool IsDev() { return IsDevText(Version); }

std::pair<std::string, std::string> split(std::string_view v) {
  // The trimmed string is kept in a named local because v views it; viewing a temporary would
  // leave v dangling.
  const std::string trimmed = trim(v);
  v = trimmed;
  // Only one lowercase 'v' is stripped, so "V1.2.3" and "vv1.2.3" keep a letter in the first part,
  // which then reads as 0.
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // Metadata is cut before looking for a dash, so the dash in "+meta-x" is never read as a
  // prerelease.
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  // The first dash splits; later dashes stay in the prerelease ("a-b"). "1.2.0-" gives an empty
  // prerelease, which compares as a release.
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    return {std::string(v.substr(0, dash)), std::string(v.substr(dash + 1))};
  }
  return {std::string(v), ""};
}

std::vector<int64_t> numbers(std::string_view core) {
  std::vector<int64_t> out;
  if (core.empty()) return out;
  size_t i = 0;
  while (true) {
    size_t j = core.find('.', i);
    const std::string part =
        trim(core.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    int64_t n = 0;
    // Only ASCII digits are accepted, so parts such as "x", "+2" or an empty part between two dots
    // count as 0.
    bool digits = !part.empty();
    for (char c : part) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
      // An out-of-range part also counts as 0; "99999999999999999999" reads as 0 and is older than
      // "1".
      if (ec != std::errc() || ptr != part.data() + part.size()) n = 0;
    }
    out.push_back(n);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

int64_t at(const std::vector<int64_t>& list, size_t i) { return i < list.size() ? list[i] : 0; }

int Compare(std::string_view a, std::string_view b) {
  auto [coreA, preA] = split(a);
  auto [coreB, preB] = split(b);
  const auto na = numbers(coreA), nb = numbers(coreB);
  // Parts missing from the shorter list count as 0 (at), so "1.2" equals "1.2.0".
  const size_t width = std::max(na.size(), nb.size());
  for (size_t i = 0; i < width; ++i) {
    if (at(na, i) != at(nb, i)) return at(na, i) < at(nb, i) ? -1 : 1;
  }
  if (preA.empty() && preB.empty()) return 0;
  // A release is newer than any prerelease with the same numbers.
  if (preA.empty()) return 1;
  if (preB.empty()) return -1;
  if (preA == preB) return 0;
  // Byte-wise order puts "rc10" before "rc9" and "RC1" before "rc1".
  return preA < preB ? -1 : 1;
}

}  // namespace brenlow::version
