#include "internal/sys/https.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "internal/base/text.h"
#include "internal/sys/process.h"
#include "internal/sys/url.h"

namespace brenlow::sys {

namespace {

std::atomic<AddressRule> shown_address_rule{nullptr};

// libcurl's global state is set up once for the whole process; curl_global_init is not safe to
// run while another thread uses libcurl, so it runs before the first request only.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's name of the operation in a request error: "Get", "Post", "Delete".
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + base::ToLower(method.substr(1));
}

// Go's url.Error: `Get "https://host/x": cause`.
base::Error urlError(const std::string& method, const std::string& url, const base::Error& cause) {
  return base::Wrap(fmt::format("{} {}", opName(method), base::Quote(ShownAddress(url))), cause);
}

// The reason phrases of the codes a server may answer with, for HTTP/2 status lines, which carry
// none.
std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Checks an address before it is requested: it must parse, and its scheme must be one the
// request allows. The error is complete (named after the method and the address where Go's
// client does so).
base::Error checkAddress(const std::string& method, const std::string& url, bool https_only) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  const std::string scheme = URLScheme(url);
  if (scheme.empty()) {
    return base::Errorf("parse {}: missing protocol scheme", base::Quote(ShownAddress(url)));
  }
  if (rc != CURLUE_OK) {
    return base::Errorf("parse {}: {}", base::Quote(ShownAddress(url)), curl_url_strerror(rc));
  }
  if (scheme != "http" && scheme != "https") {
    return urlError(method, url,
                    base::Errorf("unsupported protocol scheme {}", base::Quote(scheme)));
  }
  if (https_only && !IsHttps(url)) {
    return urlError(method, url, base::New("refusing a non-https address"));
  }
  return {};
}

// The host name of an address, lower-cased, without port or brackets; empty when unreadable.
std::string hostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = base::ToLower(part);
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// Go's rule for credentials on a redirect: Authorization, WWW-Authenticate and cookies go on only
// to the first request's host or a subdomain of it.
bool keepOnRedirect(std::string_view header, const std::string& initial_host,
                    const std::string& host) {
  if (!base::EqualFold(header, "Authorization") && !base::EqualFold(header, "Www-Authenticate") &&
      !base::EqualFold(header, "Cookie") && !base::EqualFold(header, "Cookie2")) {
    return true;
  }
  if (host == initial_host) return true;
  if (host.find_first_of(":%") != std::string::npos) return false;
  return host.ends_with("." + initial_host);
}

bool hasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    if (curl_slist* l = curl_slist_append(list, line.c_str())) list = l;
  }
};

// What one exchange (one hop of a redirect chain) collects.
struct Exchange {
  std::size_t max_body = 0;
  bool body_of_200_only = false;
  bool follow_redirects = false;
  bool cut = false;           // the body reached max_body and the transfer was stopped there
  bool skipped = false;       // a status other than 200: stopped at the end of the headers
  bool headers_done = false;  // the final response's headers have been read
  std::string status_line;    // the last status line, without its line end
  std::string body;
};

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The code of a status line ("HTTP/1.1 404 Not Found", "HTTP/2 404"); 0 when there is none.
int statusCode(std::string_view status_line) {
  auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < status_line.size() && i < sp + 4; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->max_body > 0 && ex->body.size() + len >= ex->max_body) {
    ex->body.append(data, ex->max_body - ex->body.size());
    // Stop here: returning less than given ends the transfer without reading further.
    ex->cut = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    ex->status_line = std::string(line);
    ex->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    ex->headers_done = true;
    const int code = statusCode(ex->status_line);
    // An interim answer (100 Continue) is followed by the final one.
    if (ex->body_of_200_only && code >= 200 && code != 200 &&
        !(ex->follow_redirects && isRedirect(code))) {
      // Returning less than given ends the transfer before any of the body is read.
      ex->skipped = true;
      return 0;
    }
  }
  return size * n;
}

// "404 Not Found": for HTTP/1 the rest of the status line as the server wrote it (Go's rule); for
// HTTP/2, which has no reason phrase, the code and the standard phrase.
std::string statusText(const std::string& status_line, int code) {
  auto sp = status_line.find(' ');
  if (status_line.starts_with("HTTP/1") && sp != std::string::npos) {
    auto start = status_line.find_first_not_of(' ', sp);
    return start == std::string::npos ? "" : status_line.substr(start);
  }
  std::string text = std::to_string(code);
  auto phrase = reasonPhrase(code);
  if (!phrase.empty()) text.append(" ").append(phrase);
  return text;
}

// Sets every option of one hop on a freshly reset handle.
void configure(CURL* easy, const std::string& method, const std::string& url,
               const std::string& body, bool send_body, const HttpRequest& req, SlistGuard& headers,
               Exchange& ex, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Go's runtime on Linux: SSL_CERT_FILE replaces the bundle file and SSL_CERT_DIR the folders of
  // the system's store; either left unset keeps the system's own.
  if (auto file = Getenv("SSL_CERT_FILE"); file && !file->empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file->c_str());
  }
  if (auto dir = Getenv("SSL_CERT_DIR"); dir && !dir->empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, dir->c_str());
  }

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const std::string initial_host = hostOf(req.url), host = hostOf(url);
  for (const auto& [k, v] : req.headers) {
    if (!keepOnRedirect(k, initial_host, host)) continue;
    headers.add(v.empty() ? k + ";" : k + ": " + v);
  }
  // Only what the caller gives goes out: no Accept or form Content-Type of curl's own, and no
  // "Expect: 100-continue" round trip before a large body.
  if (!hasHeader(req, "Accept")) headers.add("Accept:");
  if (!hasHeader(req, "Content-Type")) headers.add("Content-Type:");
  headers.add("Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
}

}  // namespace

void SetShownAddressRule(AddressRule rule) { shown_address_rule.store(rule); }

std::string ShownAddress(const std::string& url) {
  const AddressRule rule = shown_address_rule.load();
  return rule ? rule(url) : url;
}

base::Result<HttpResponse> HttpDo(const base::Context& ctx, const HttpRequest& req) {
  globalInit();
  base::Result<HttpResponse> res;
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string url = req.url;
  std::string body = req.body;
  bool send_body = !body.empty() || method == "POST";

  if (auto err = checkAddress(method, url, req.https_only)) {
    res.err = err;
    return res;
  }
  if (auto err = ctx.Err()) {
    res.err = urlError(method, url, err);
    return res;
  }

  // The time limit is a child of the caller's context, so one wake-up serves both.
  base::Context tctx = ctx;
  base::CancelFunc tcancel;
  if (req.timeout > base::Duration::zero()) {
    std::tie(tctx, tcancel) = base::WithTimeout(ctx, req.timeout);
  }

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    tcancel();
    res.err = urlError(method, url, base::New("cannot set up the HTTP client"));
    return res;
  }
  // Wakes curl_multi_poll as soon as the context ends, whatever the transfer is waiting for.
  base::Registration wake = tctx.OnDone([multi] { curl_multi_wakeup(multi); });

  for (int hops = 0;; ++hops) {
    Exchange ex;
    ex.max_body = req.max_body;
    ex.body_of_200_only = req.body_of_200_only;
    ex.follow_redirects = req.follow_redirects;
    char errbuf[CURL_ERROR_SIZE] = {0};
    SlistGuard headers;
    curl_easy_reset(easy);
    configure(easy, method, url, body, send_body, req, headers, ex, errbuf);

    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    bool finished = false;
    CURLMcode mc = CURLM_OK;
    while (!tctx.Done()) {
      int running = 0;
      if ((mc = curl_multi_perform(multi, &running)) != CURLM_OK) break;
      int queued = 0;
      if (CURLMsg* msg = curl_multi_info_read(multi, &queued); msg && msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 10000, nullptr);  // curl shortens it to its own timers
    }
    curl_multi_remove_handle(multi, easy);

    if (!finished && mc != CURLM_OK) {
      res.err = urlError(method, url, base::New(curl_multi_strerror(mc)));
      break;
    }
    if (!finished) {
      if (auto err = ctx.Err()) {
        res.err = urlError(method, url, err);
      } else {
        res.err = urlError(
            method, url,
            base::WrapMessage(ex.headers_done
                                  ? "context deadline exceeded (Client.Timeout or context "
                                    "cancellation while reading body)"
                                  : "context deadline exceeded (Client.Timeout exceeded while "
                                    "awaiting headers)",
                              base::DeadlineExceeded));
      }
      break;
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && (ex.cut || ex.skipped))) {
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(result);
      res.err = urlError(method, url, base::New(text));
      break;
    }

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (req.follow_redirects && isRedirect(static_cast<int>(code)) && location && *location) {
      std::string next = location;
      if (hops >= req.max_redirects) {
        res.err =
            urlError(method, next, base::Errorf("stopped after {} redirects", req.max_redirects));
        break;
      }
      if (req.https_only && !IsHttps(next)) {
        res.err = urlError(method, next, base::New("redirect to a non-https address refused"));
        break;
      }
      if (auto err = checkAddress(method, next, req.https_only)) {
        res.err = err;
        break;
      }
      // Go's rule: 301, 302 and 303 go on as GET without a body (HEAD stays HEAD); 307 and 308
      // repeat the method and the body.
      if (code != 307 && code != 308 && method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
        send_body = false;
      }
      url = std::move(next);
      continue;
    }

    res.value.status = static_cast<int>(code);
    res.value.status_text = statusText(ex.status_line, res.value.status);
    res.value.body = std::move(ex.body);
    break;
  }

  wake.Reset();
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  tcancel();
  return res;
}

}  // namespace brenlow::sys
