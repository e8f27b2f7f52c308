/*
 * Sends the daemon's registration, heartbeat and deregistration as JSON POSTs under BaseURL plus
 * "/brenlow". Each goes through doJSON, which encodes the body, sets the key header, sends through
 * HttpClient and maps the status: 401 or 403 to an AuthError, 2xx to success, any other to a plain
 * error with the status and body. The ToJSON overloads build the bodies and leave optional empty
 * fields out; DecodeRuntimes turns a register reply into RuntimeInfo entries, and only Register
 * asks doJSON to decode.
 */
#include "internal/hivra/client.h"

#include "internal/base/text.h"
#include "internal/hivra/client_internal.h"

namespace brenlow::hivra {

namespace json = base::json;

namespace {

json::Value Strings(const std::vector<std::string>& list) {
  std::vector<json::Value> items(list.begin(), list.end());
  return json::Value::Array(std::move(items));
}

}  // namespace

base::Result<sys::HttpResponse> HttpClient::Do(const base::Context& ctx,
                                               sys::HttpRequest req) const {
  // Every request gets the client's Timeout, and redirects are not followed, so a 3xx comes back
  // as it is and doJSON reports it as an HTTP error.
  req.timeout = Timeout;
  req.follow_redirects = false;
  return sys::HttpDo(ctx, req);
}

AuthError::AuthError(int status, std::string body, std::string op)
    : ErrorNode(fmt::format("auth failed on {}: HTTP {}: {}", op, status, body), nullptr),
      Status(status),
      Body(std::move(body)),
      Op(std::move(op)) {}

// A provider's version is sent only when set, so a provider with an empty Version becomes {"name":
// ...} alone.
json::Value ToJSON(const RegisterRequest& r) {
  std::vector<json::Value> providers;
  for (const auto& p : r.Providers) {
    std::vector<json::MemberInit> m{{"name", p.Name}};
    if (!p.Version.empty()) m.emplace_back("version", p.Version);
    providers.push_back(json::Value::Record(std::move(m)));
  }
  return json::Value::Record({{"device_id", r.DeviceID},
                              {"daemon_id", r.DaemonID},
                              {"providers", json::Value::Array(std::move(providers))}});
}

json::Value ToJSON(const HeartbeatRequest& r) {
  std::vector<json::MemberInit> m{
      {"device_id", r.DeviceID}, {"daemon_id", r.DaemonID}, {"providers", Strings(r.Providers)}};
  // providers is always sent, as an empty array when there are none; cli_version and metadata only
  // when non-empty.
  if (!r.CLIVersion.empty()) m.emplace_back("cli_version", r.CLIVersion);
  if (!r.Metadata.empty()) m.emplace_back("metadata", json::Value::Map(r.Metadata));
  return json::Value::Record(std::move(m));
}

// Only device_id is always sent; daemon_id and providers are left out when empty.
json::Value ToJSON(const DeregisterRequest& r) {
  std::vector<json::MemberInit> m{{"device_id", r.DeviceID}};
  if (!r.DaemonID.empty()) m.emplace_back("daemon_id", r.DaemonID);
  if (!r.Providers.empty()) m.emplace_back("providers", Strings(r.Providers));
  return json::Value::Record(std::move(m));
}

// An empty body or a JSON null gives an empty list with no error; a null array item gives an entry
// with empty fields, so [null] yields one entry. A non-object item or a non-string field fails the
// whole decode.
base::Result<std::vector<RuntimeInfo>> DecodeRuntimes(std::string_view body) {
  std::vector<RuntimeInfo> out;
  if (body.empty()) return {std::move(out), {}};
  auto v = json::Parse(body);
  if (v.err) return {{}, v.err};
  if (v.value.IsNull()) return {std::move(out), {}};
  const auto* items = v.value.GetArray();
  if (!items) {
    return {{},
            json::UnmarshalError(v.value.IsObject() ? "object" : "non-array value",
                                 "value of type []RuntimeInfo")};
  }
  for (const auto& item : *items) {
    RuntimeInfo r;
    if (!item.IsNull()) {
      if (!item.IsObject()) {
        return {{}, json::UnmarshalError("non-object value", "value of type RuntimeInfo")};
      }
      if (json::DecodeTextFields(item, {{"runtime_id", &r.RuntimeID}, {"provider", &r.Provider}})) {
        return {{}, json::UnmarshalError("non-string value", "a text field of RuntimeInfo")};
      }
    }
    out.push_back(std::move(r));
  }
  return {std::move(out), {}};
}

Client NewClient(const std::string& apiBase, const std::string& apiKey) {
  Client c;
  c.BaseURL = base::TrimTrailingSlashes(apiBase);
  c.APIKey = apiKey;
  c.HTTPClient = std::make_shared<const HttpClient>();
  return c;
}

std::string Client::brenlowURL(const std::string& path) const {
  return BaseURL + "/brenlow" + path;
}

// Any header with the same name, compared without case, is removed first, so exactly one key
// header goes out; a blank key adds none.
void Client::setAuth(sys::HttpRequest& req) const {
  auto h = authHeader(APIKey);
  if (!h) return;
  std::erase_if(req.headers, [&](const auto& kv) { return base::EqualFold(kv.first, h->first); });
  req.headers.push_back(std::move(*h));
}

base::Error Client::doJSON(const base::Context& ctx, const std::string& method,
                           const std::string& path, const json::Value* body,
                           std::vector<RuntimeInfo>* result) const {
  sys::HttpRequest req;
  req.method = method;
  req.url = brenlowURL(path);
  if (body) {
    auto encoded = json::EncodeChecked(*body);
    if (encoded.err) return encoded.err;
    req.body = std::move(encoded.value);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  setAuth(req);
  auto resp = HTTPClient->Do(ctx, std::move(req));
  if (resp.err) return resp.err;
  const int status = resp.value.status;
  const std::string& text = resp.value.body;
  // Checked before the success range, with the body cut to 512 characters so a large reply does
  // not flood the error.
  if (status == 401 || status == 403) {
    return base::MakeError<AuthError>(status, truncate(text, 512), method + " " + path);
  }
  if (status >= 200 && status <= 299) {
    // An empty success body leaves *result as it was, which for Register is an empty list.
    if (result && !text.empty()) {
      auto decoded = DecodeRuntimes(text);
      if (decoded.err) {
        return base::WrapMessage(fmt::format("decode {}: {} (body={})", path, decoded.err.Message(),
                                             truncate(text, 256)),
                                 decoded.err);
      }
      *result = std::move(decoded.value);
    }
    return {};
  }
  return base::Errorf("{} {}: HTTP {}: {}", method, path, status, truncate(text, 512));
}

base::Result<std::vector<RuntimeInfo>> Client::Register(const base::Context& ctx,
                                                        const RegisterRequest& req) const {
  auto body = ToJSON(req);
  std::vector<RuntimeInfo> out;
  if (auto err = doJSON(ctx, "POST", "/register", &body, &out)) return {{}, err};
  return {std::move(out), {}};
}

base::Error Client::Heartbeat(const base::Context& ctx, const HeartbeatRequest& req) const {
  auto body = ToJSON(req);
  return doJSON(ctx, "POST", "/heartbeat", &body, nullptr);
}

base::Error Client::Deregister(const base::Context& ctx, const DeregisterRequest& req) const {
  auto body = ToJSON(req);
  return doJSON(ctx, "POST", "/deregister", &body, nullptr);
}

}  // namespace brenlow::hivra
