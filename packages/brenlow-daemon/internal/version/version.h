// The build's version text and the comparison of version texts used for self-update.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenlow::version {

// Fixed at build time (the BRENLOW_VERSION cache variable); "dev" when the build sets none.
extern const std::string Version;

// -1 when a is older than b, 0 when equal, 1 when a is newer. Build metadata is ignored; a
// release is newer than a prerelease of the same numbers; prereleases compare byte-wise.
int Compare(std::string_view a, std::string_view b);

// True for an unversioned build: Version empty or exactly "dev".
bool IsDev();
bool IsDevText(std::string_view v);

// (core, prerelease) of one version text.
std::pair<std::string, std::string> split(std::string_view v);
// The numeric parts of a core; unreadable parts count as 0.
std::vector<int64_t> numbers(std::string_view core);
// The element at i, or 0 past the end.
int64_t at(const std::vector<int64_t>& list, size_t i);

}  // namespace brenlow::version
