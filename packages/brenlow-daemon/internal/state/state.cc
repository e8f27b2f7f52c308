#include "internal/state/state.h"

#include <cstdlib>
#include <vector>

namespace brenlow::state {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);  // a relative path keeps leading ".."; "/.." is "/"
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string res = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) res += '/';
    res += out[k];
  }
  return res.empty() ? "." : res;
}

base::Result<std::string> Dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {{}, base::New("$HOME is not defined")};
  return {CleanPath(std::string(home) + "/.velmora"), {}};
}

}  // namespace brenlow::state
