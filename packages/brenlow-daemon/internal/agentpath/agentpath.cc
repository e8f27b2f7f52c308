#include "internal/agentpath/agentpath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>

#include "internal/base/text.h"
#include "internal/sys/child.h"
#include "internal/sys/process.h"

namespace brenlow::agentpath {

namespace {

#ifdef __APPLE__
constexpr std::string_view kGOOS = "darwin";
#else
constexpr std::string_view kGOOS = "linux";
#endif

// The probe's command: the shell expands PATH between the two markers.
const std::string kProbeCommand =
    "echo \"" + std::string(kBeginMarker) + "${PATH}" + std::string(kEndMarker) + "\"";

std::string joinPath(std::string_view a, std::string_view b) {
  return sys::CleanPath(std::string(a) + "/" + std::string(b));
}

// A version part as a signed decimal; anything else reads 0, overflow reads the nearest limit.
int64_t versionPart(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // from_chars takes the sign itself only for "-"; parse the whole signed text to get the range.
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return v;
}

}  // namespace

bool isBareName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos;
}

std::vector<std::string> Missing(const std::vector<std::string>& names) {
  std::string path = sys::Getenv("PATH").value_or("");
  std::vector<std::string> missing;
  for (const auto& name : names) {
    // The daemon starts agents through the same search, so what is missing here fails to start.
    if (isBareName(name) && !sys::LookPathIn(name, path).ok()) missing.push_back(name);
  }
  return missing;
}

std::string ParseLoginPath(std::string_view out) {
  size_t begin = out.find(kBeginMarker);
  if (begin == std::string_view::npos) return "";
  std::string_view rest = out.substr(begin + kBeginMarker.size());
  size_t end = rest.find(kEndMarker);
  if (end == std::string_view::npos) return "";
  return base::TrimSpace(rest.substr(0, end));
}

// Keeps of the probe's output only what ParseLoginPath can use, however much the start-up files
// print: the text from the first begin marker on, up to kMaxLoginOutput bytes; before the marker
// only the bytes that may hold the start of a marker split between two reads.
class loginOutput {
 public:
  // Far more than any real PATH, which a shell holds in one environment entry.
  static constexpr size_t kMaxLoginOutput = 1 << 20;

  void Write(std::string_view chunk) {
    if (begun_) {
      if (kept_.size() < kMaxLoginOutput) {
        kept_.append(chunk.substr(0, kMaxLoginOutput - kept_.size()));
      }
      return;
    }
    kept_.append(chunk);
    size_t at = kept_.find(kBeginMarker);
    if (at == std::string::npos) {
      const size_t carry = kBeginMarker.size() - 1;
      if (kept_.size() > carry) kept_.erase(0, kept_.size() - carry);
      return;
    }
    begun_ = true;
    kept_.erase(0, at);
    if (kept_.size() > kMaxLoginOutput) kept_.resize(kMaxLoginOutput);
  }
  const std::string& text() const { return kept_; }

 private:
  bool begun_ = false;
  std::string kept_;
};

std::string readLoginShellPath(const ProbeLimits& limits) {
  std::string shell = base::TrimSpace(sys::Getenv("SHELL").value_or(""));
  if (shell.empty()) shell = "/bin/sh";

  sys::Command cmd;
  cmd.path = shell;
  cmd.args = {"-ilc", kProbeCommand};
  cmd.stdin_mode = sys::Stdio::Null;
  cmd.stdout_mode = sys::Stdio::Pipe;
  // Start-up files of an interactive shell print freely on standard error; none of it belongs in
  // the daemon's log.
  cmd.stderr_mode = sys::Stdio::Null;
  cmd.new_process_group = true;

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limits.run);
  // The context kills the shell's group at the limit. A background process of the shell may keep
  // the output open after the shell has gone: the reading stops once the shell has ended and the
  // drain time has passed.
  auto started = sys::Child::Start(cmd, &ctx, {.wait_delay = limits.drain});
  if (!started.ok()) return ParseLoginPath("");
  loginOutput out;
  (void)started.value->Run([&out](std::string_view chunk) { out.Write(chunk); });
  return ParseLoginPath(out.text());
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  base::Result<std::vector<DirEntry>> res;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    res.err = base::Errorf("open {}: {}", dir, sys::ErrnoText(errno));
    return res;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) res.err = base::Errorf("readdirent {}: {}", dir, sys::ErrnoText(errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    res.value.push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  std::sort(res.value.begin(), res.value.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return res;
}

bool versionGreater(std::string_view a, std::string_view b) {
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  std::vector<std::string> pa = base::Split(a, ".");
  std::vector<std::string> pb = base::Split(b, ".");
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::vector<std::string> nvmBinDirs(std::string_view home, const ListDirFunc& list) {
  std::string root = joinPath(home, ".nvm/versions/node");
  auto entries = list(root);
  if (!entries.ok()) return {};
  std::vector<std::string> names;
  for (const auto& e : entries.value) {
    if (e.is_dir && e.name.starts_with('v')) names.push_back(e.name);
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& x, const std::string& y) { return versionGreater(x, y); });
  std::vector<std::string> dirs;
  for (const auto& name : names) dirs.push_back(joinPath(root, name + "/bin"));
  return dirs;
}

std::vector<std::string> WellKnownDirs(std::string_view goos, std::string_view home,
                                       const ListDirFunc& list) {
  if (goos == "windows" || home.empty()) return {};
  std::vector<std::string> dirs;
  for (std::string_view rel : {".claude/local", ".local/bin", ".npm-global/bin", ".bun/bin",
                               ".volta/bin", ".asdf/shims"}) {
    dirs.push_back(joinPath(home, rel));
  }
  for (auto& d : nvmBinDirs(home, list)) dirs.push_back(std::move(d));
  dirs.push_back("/usr/local/bin");
  if (goos == "darwin") dirs.push_back("/opt/homebrew/bin");
  return dirs;
}

std::string MergePath(const std::vector<std::string>& lists, std::string_view sep) {
  std::vector<std::string> taken;
  std::set<std::string> seen;
  for (const auto& list : lists) {
    for (const auto& piece : base::Split(list, sep)) {
      std::string entry = base::TrimSpace(piece);
      if (entry.empty() || !seen.insert(entry).second) continue;
      taken.push_back(std::move(entry));
    }
  }
  return base::Join(taken, sep);
}

bool Augment(const std::vector<std::string>& names, const ProbeLimits& limits) {
  if (Missing(names).empty()) return false;
  std::string current = sys::Getenv("PATH").value_or("");
  std::string home = sys::Getenv("HOME").value_or("");
  std::string login = readLoginShellPath(limits);
  std::string well_known = base::Join(WellKnownDirs(kGOOS, home, ReadDir), ":");
  std::string merged = MergePath({current, login, well_known}, ":");
  if (merged == current) return false;
  // setenv's own result, since a refused change must not be reported as a widened PATH.
  return sys::Setenv("PATH", merged);
}

}  // namespace brenlow::agentpath
