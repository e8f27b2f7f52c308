/*
 * Saves and restores environment variables for a test. Set records each name's value at its first
 * call, and the destructor puts every recorded name back, setting or unsetting it.
 */
#include "internal/testsupport/env.h"

#include <cstdlib>

namespace brenlow::testsupport {

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first Set of a name records it, so later Sets cannot overwrite the value to restore.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace brenlow::testsupport
