// The key-header rule, shared by the REST calls and the job channel's handshake.
#include "internal/base/text.h"
#include "internal/hivra/client.h"
#include "internal/hivra/client_internal.h"

#ifndef BRENLOW_PUBLISHABLE_KEY_PREFIX
#define BRENLOW_PUBLISHABLE_KEY_PREFIX "pk_"
#endif

namespace brenlow::hivra {

const std::string publishableKeyPrefix = BRENLOW_PUBLISHABLE_KEY_PREFIX;

std::optional<std::pair<std::string, std::string>> authHeader(const std::string& apiKey) {
  std::string key = base::TrimSpace(apiKey);
  if (key.empty()) return std::nullopt;
  if (key.starts_with(publishableKeyPrefix))
    return std::pair<std::string, std::string>{"X-Api-Key", key};
  return std::pair<std::string, std::string>{"Authorization", "Bearer " + key};
}

}  // namespace brenlow::hivra
