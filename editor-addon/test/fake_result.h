// Records what the editor window hands to EmitResult (fake_result.cc stands in for the module).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "addon/result.h"

namespace addon::testing {

struct EmittedResult {
  std::string action;
  std::optional<std::vector<std::uint8_t>> data;
  std::size_t windowsOnScreen;  // when the result was handed over
};

std::vector<EmittedResult>& EmittedResults();

}  // namespace addon::testing
