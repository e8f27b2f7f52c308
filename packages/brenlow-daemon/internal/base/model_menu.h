// A model menu, the one type for it on its whole way: the agents' clients (acp, appserver) read
// it, the runner's catalogue keeps it, the job channel sends it ({"id", "name"} per entry).
#pragma once

#include <string>
#include <vector>

namespace brenlow::base {

// One selectable model (JSON members "id" and "name").
struct ModelOption {
  std::string ID;
  std::string Name;

  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};

// One provider's model menu: the current model id (may be empty) and the options in the agent's
// order.
struct ModelsResult {
  std::string Current;
  std::vector<ModelOption> Options;

  friend bool operator==(const ModelsResult&, const ModelsResult&) = default;
};

}  // namespace brenlow::base
