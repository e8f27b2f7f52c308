// Reading a whole file into memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace addon::platform {

// The file's bytes; nullopt when it is missing, unreadable or not a regular file's data (a
// folder, for one).
std::optional<std::vector<std::uint8_t>> DataWithContentsOfFile(const std::string& path);

}  // namespace addon::platform
