// Environment variables set or unset for one test and put back afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace brenlow::testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Puts back every variable as it was before its first Set.
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable, or unsets it for nullopt.
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brenlow::testsupport
