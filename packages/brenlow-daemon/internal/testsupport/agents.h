// For tests that run the fake agent programs of testdata/ and collect what they answer.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brenlow::testsupport {

// The environment entry that runs the fake agents' "#!/usr/bin/env python3" with the system's
// interpreter, which starts in a fraction of the time of a version manager's shim.
inline std::string FastPath() { return "PATH=/usr/bin:/bin"; }

// Collects the deltas handed to a callback, from whichever thread delivers them.
struct Deltas {
  std::mutex mu;
  std::vector<std::string> got;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& d) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(d);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
};

}  // namespace brenlow::testsupport
