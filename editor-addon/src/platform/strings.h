// Text helpers of the platform's string class.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace addon::platform {

// Removes Unicode white space and line breaks (White_Space) at both ends of UTF-8 text.
std::string TrimWhitespaceAndNewlines(std::string_view text);

// A string made from NUL-terminated UTF-8: the text up to its first NUL; nullopt when that is not
// valid UTF-8.
std::optional<std::string> StringWithUTF8String(const char* text);

}  // namespace addon::platform
