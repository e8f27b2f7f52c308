// One HTTP(S) request at a time per call, on libcurl: the transport under the cloud API client and
// the release download. It knows nothing of either service. Safe to call from many threads at once.
//
// Certificates: the system's trusted store, or SSL_CERT_FILE / SSL_CERT_DIR when set. Proxies: the
// usual environment variables (https_proxy, all_proxy, no_proxy, upper-case too; http_proxy in
// lower case only, as libcurl reads it).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::sys {

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", ...
  std::string url;
  // Sent as given, in order ("Content-Type", "application/json").
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or always for POST
  // Limit on the whole exchange, redirects and body included; zero means none beyond the context.
  base::Duration timeout{};
  // Redirects are followed only when asked for, at most max_redirects, and only to https
  // addresses when https_only is set. Headers given above are sent again on every hop, except
  // Authorization, WWW-Authenticate and cookies to a host other than the first request's or its
  // subdomains (Go's rule). 301, 302 and 303 go on as GET without a body; 307 and 308 repeat both.
  bool follow_redirects = false;
  int max_redirects = 10;
  // Refuse any address (the first and every redirect) whose scheme is not https, before anything
  // is sent to it.
  bool https_only = false;
  // Keep at most this many bytes of the body and stop the transfer there without an error
  // (zero: no limit).
  std::size_t max_body = 0;
  // Read the body of a 200 answer only: any other final status ends the transfer at the end of
  // its headers, and the response comes back with that status and an empty body. A redirect
  // that is followed is not such an answer.
  bool body_of_200_only = false;
};

struct HttpResponse {
  int status = 0;           // 200
  std::string status_text;  // "200 OK", "404 Not Found": the code and the server's reason phrase
  std::string body;
};

// The rule by which an address is shown in an error text (errors end up in logs): the daemon
// installs the one that masks secrets in a query before its first request. Without a rule,
// addresses are shown as given. Safe from any thread.
using AddressRule = std::string (*)(const std::string& url);
void SetShownAddressRule(AddressRule rule);
// The address as error texts show it, by the installed rule.
std::string ShownAddress(const std::string& url);

// Performs the request. Errors name the method and the address as ShownAddress gives it
// ("Post \"https://x/y\": ..."), as Go's HTTP client does; cancellation of ctx aborts a transfer in
// flight within milliseconds and then the error is ctx.Err() wrapped in the same way. A response of
// any status is not an error.
base::Result<HttpResponse> HttpDo(const base::Context& ctx, const HttpRequest& req);

}  // namespace brenlow::sys
