// What the service client's files share beyond client.h: the key-header rule (which the job
// channel's handshake uses too) and the request and reply bodies. Only this module's files and
// tests include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/hivra/client.h"

namespace brenlow::hivra {

// The service's publishable-key prefix, a setting of the build.
extern const std::string publishableKeyPrefix;

// The JSON bodies, members in field order.
base::json::Value ToJSON(const RegisterRequest& r);
base::json::Value ToJSON(const HeartbeatRequest& r);
base::json::Value ToJSON(const DeregisterRequest& r);
// The registration reply, read leniently: a top-level array of objects whose members match
// without regard to letter case; unknown members ignored; missing or null members leave fields
// empty; an empty body or null gives an empty list.
base::Result<std::vector<RuntimeInfo>> DecodeRuntimes(std::string_view body);

// One authentication header for the key: none for an empty (or blank) key, "X-Api-Key" for a
// publishable key, else "Authorization: Bearer KEY". The job channel's handshake uses it too.
std::optional<std::pair<std::string, std::string>> authHeader(const std::string& apiKey);

}  // namespace brenlow::hivra
