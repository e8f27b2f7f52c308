// The daemon's environment, and finding programs along its PATH.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/text.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"

#ifdef __APPLE__
#include <crt_externs.h>
#define BRENLOW_ENVIRON (*_NSGetEnviron())
#else
extern char** environ;
#define BRENLOW_ENVIRON environ
#endif

namespace brenlow::sys {

namespace {

std::mutex env_mu;

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(dir + "/" + name);
}

// Go's findExecutable: exists, not a folder, and this process's effective user may execute it
// (the mode bits decide only where that check is unavailable). Returns the error text or "".
std::string CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return "stat " + file + ": " + ErrnoText(errno);
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return "";
  const int err = errno;
  if (err != ENOSYS && err != EPERM) return ErrnoText(err);
  if ((st.st_mode & 0111) == 0) return ErrnoText(EACCES);
  return "";
}

base::Error ExecError(const std::string& name, const std::string& text) {
  return base::New("exec: " + base::Quote(name) + ": " + text);
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps leading ".."; "/.." is "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}
// ---- PATH ----

base::Result<std::string> LookPathIn(const std::string& name, const std::string& path_value) {
  if (name.find('/') != std::string::npos) {
    std::string why = CheckExecutable(name);
    if (!why.empty()) return {"", ExecError(name, why)};
    return {name, {}};
  }
  size_t i = 0;
  for (;;) {
    size_t j = path_value.find(':', i);
    std::string dir = path_value.substr(i, j == std::string::npos ? j : j - i);
    if (dir.empty()) dir = ".";
    std::string candidate = JoinPath(dir, name);
    if (CheckExecutable(candidate).empty()) {
      // The first folder that holds the program decides. A relative one ("", ".", "bin") would
      // make the program depend on the daemon's working folder: not found, without looking on.
      if (dir[0] != '/') break;
      return {candidate, {}};
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return {"", ExecError(name, "executable file not found in $PATH")};
}

base::Result<std::string> LookPath(const std::string& name) {
  return LookPathIn(name, Getenv("PATH").value_or(""));
}

// ---- Environment ----

std::vector<std::string> Environ() {
  std::lock_guard lock(env_mu);
  std::vector<std::string> out;
  for (char** e = BRENLOW_ENVIRON; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> Getenv(const std::string& name) {
  std::lock_guard lock(env_mu);
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool Setenv(const std::string& name, const std::string& value) {
  std::lock_guard lock(env_mu);
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra) {
  std::vector<const std::string*> all;
  all.reserve(base.size() + extra.size());
  for (const auto& e : base) all.push_back(&e);
  for (const auto& e : extra) all.push_back(&e);

  // From the end, so the last occurrence of a name is the one kept, at its own position.
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::string& kv = **it;
    if (kv.empty() || kv.find('\0') != std::string::npos) continue;
    size_t eq = kv.find('=');
    if (eq == 0) eq = kv.find('=', 1);  // a name may start with "=" (seen on Windows)
    if (eq == std::string::npos) {
      out.push_back(kv);
      continue;
    }
    if (!seen.insert(std::string_view(kv).substr(0, eq)).second) continue;
    out.push_back(kv);
  }
  return {out.rbegin(), out.rend()};
}
}  // namespace brenlow::sys
