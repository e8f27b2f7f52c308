// Text helpers of the platform's string class.
#pragma once

#include <string>
#include <string_view>

namespace addon::platform {

// Removes Unicode white space and line breaks (White_Space) at both ends of UTF-8 text.
std::string TrimWhitespaceAndNewlines(std::string_view text);

}  // namespace addon::platform
