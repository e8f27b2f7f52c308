// The daemon's side of the service's REST interface: registration, heartbeat and deregistration,
// JSON over HTTPS below the API base. One Client serves the main thread and the heartbeat thread at
// once; it holds no mutable state.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/sys/https.h"

namespace brenlow::hivra {

// The limit of one request: connecting, sending and reading the whole reply.
inline constexpr base::Duration httpRequestTimeout = std::chrono::seconds(30);

// The HTTPS client the API client sends through: the transport of sys with a total limit per
// request. It follows no redirect, so the key never reaches another address.
struct HttpClient {
  base::Duration Timeout = httpRequestTimeout;
  base::Result<sys::HttpResponse> Do(const base::Context& ctx, sys::HttpRequest req) const;
};

// A refused key (401 or 403), found by type anywhere in a chain of causes.
class AuthError : public base::ErrorNode {
 public:
  AuthError(int status, std::string body, std::string op);
  int Status;
  std::string Body;  // cut to 512 bytes
  std::string Op;    // "POST /heartbeat"
};

struct ProviderSpec {
  std::string Name;
  std::string Version;  // left out when empty
};

struct RegisterRequest {
  std::string DeviceID;
  std::string DaemonID;
  std::vector<ProviderSpec> Providers;
};

struct RuntimeInfo {
  std::string RuntimeID;
  std::string Provider;
  bool operator==(const RuntimeInfo&) const = default;
};

struct HeartbeatRequest {
  std::string DeviceID;
  std::string DaemonID;
  std::vector<std::string> Providers;
  std::string CLIVersion;  // left out when empty
  // Left out when absent or empty; the daemon never fills it.
  std::vector<base::json::MemberInit> Metadata;
};

struct DeregisterRequest {
  std::string DeviceID;
  std::string DaemonID;                // left out when empty
  std::vector<std::string> Providers;  // left out when empty
};

class Client {
 public:
  std::string BaseURL;  // trailing "/" removed
  std::string APIKey;   // trimmed on each use
  std::shared_ptr<const HttpClient> HTTPClient;

  base::Result<std::vector<RuntimeInfo>> Register(const base::Context& ctx,
                                                  const RegisterRequest& req) const;
  base::Error Heartbeat(const base::Context& ctx, const HeartbeatRequest& req) const;
  base::Error Deregister(const base::Context& ctx, const DeregisterRequest& req) const;

  std::string brenlowURL(const std::string& path) const;
  void setAuth(sys::HttpRequest& req) const;
  // One request; body and result holder are optional. The reply body goes to *result when given.
  base::Error doJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                     const base::json::Value* body, std::vector<RuntimeInfo>* result) const;
};

Client NewClient(const std::string& apiBase, const std::string& apiKey);

using base::truncate;

}  // namespace brenlow::hivra
