// Widening the daemon's own PATH so that agent programs installed by tool managers are found. Runs
// once at start-up, before any other thread exists: PATH is process-wide and every child started
// later inherits it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::agentpath {

inline constexpr std::string_view kBeginMarker = "__VELMORA_PATH_BEGIN__";
inline constexpr std::string_view kEndMarker = "__VELMORA_PATH_END__";

// Limits of the login-shell probe. Tests shorten them; the daemon keeps the defaults.
struct ProbeLimits {
  base::Duration run = std::chrono::seconds(8);    // loginShellTimeout
  base::Duration drain = std::chrono::seconds(1);  // for the output to close afterwards
};

// One entry of a directory listing; is_dir is judged on the entry itself (a symbolic link to a
// folder is not a folder).
struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// Lists a folder, entries sorted by name in ascending byte order.
using ListDirFunc = std::function<base::Result<std::vector<DirEntry>>(const std::string& dir)>;

// The operating system's listing, as ListDirFunc.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// When one of the programs is a bare name that PATH does not find, sets PATH to the current PATH
// merged with the login shell's and the well-known tool folders. True when PATH was rewritten.
bool Augment(const std::vector<std::string>& names, const ProbeLimits& limits = {});

// The bare names that a PATH search does not find, in input order (duplicates kept).
std::vector<std::string> Missing(const std::vector<std::string>& names);

// The trimmed text between the first begin marker and the first end marker after it, or "".
std::string ParseLoginPath(std::string_view out);

// Folders where tool managers put programs, in search order, existing or not.
std::vector<std::string> WellKnownDirs(std::string_view goos, std::string_view home,
                                       const ListDirFunc& list);

// The lists split at sep, entries trimmed, empty and repeated entries dropped, joined with sep.
std::string MergePath(const std::vector<std::string>& lists, std::string_view sep);

// Internal steps, visible for tests.
bool isBareName(std::string_view name);
std::string readLoginShellPath(const ProbeLimits& limits = {});
std::vector<std::string> nvmBinDirs(std::string_view home, const ListDirFunc& list);
bool versionGreater(std::string_view a, std::string_view b);

}  // namespace brenlow::agentpath
