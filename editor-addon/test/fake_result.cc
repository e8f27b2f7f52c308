// The module's titles and result hand-over for tests of the editor window without Node-API:
// results are recorded instead of queued.
#include "fake_result.h"

#include "platform/window_list.h"

namespace addon {

std::string g_cancelLabel = "Cancel";
std::string g_doneLabel = "Done";

std::vector<testing::EmittedResult>& testing::EmittedResults() {
  static std::vector<EmittedResult> results;
  return results;
}

void EmitResult(const char* action, const std::vector<std::uint8_t>* data) {
  testing::EmittedResults().push_back(
      {action, data ? std::optional<std::vector<std::uint8_t>>(*data) : std::nullopt,
       platform::OrderedWindows().size()});
}

}  // namespace addon
