/*
 * Tests HttpDo against one local TestServer shared by the whole suite, covering status lines, the
 * headers it sends, the shape of its error messages, certificate trust, cancellation, time limits,
 * redirects, body limits, proxy variables and use from many threads. SetUpTestSuite clears the
 * proxy variables before any request is made. Each test's TearDown clears them again and points
 * SSL_CERT_FILE back at the test CA, so a test that changes trust or proxy settings leaves nothing
 * behind for the next one. Many checks read the server's request log through Log() to see what
 * actually reached it. ParseEcho turns the /echo route's JSON reply into an Echo for header and
 * body checks.
 */
#include "internal/sys/https.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/sys/https_testing.h"

namespace brenlow::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestServer;

// Both lower- and upper-case spellings are listed, so that clearing them all leaves requests going
// direct unless a test sets one itself.
const char* const kProxyVars[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                  "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

class HttpsTest : public ::testing::Test {
 protected:
  // The server is created once per suite and held by a raw pointer; TearDownTestSuite deletes it,
  // and destroying it stops the server.
  static void SetUpTestSuite() {
    for (const char* v : kProxyVars) ::unsetenv(v);
    server_ = new TestServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Restores the environment after every test, whatever that test changed: no proxy, the test CA
  // as the only certificate file, and no certificate folder.
  void TearDown() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
    Setenv("SSL_CERT_FILE", std::string(BRENLOW_TEST_BINARY_DIR) + "/tls/ca.pem");
    ::unsetenv("SSL_CERT_DIR");
  }

  // max_body 0 leaves the body uncut, as the "/bytes?n=5" case with a limit of 0 expects. The 30 s
  // timeout keeps a stuck request from hanging the suite.
  static base::Result<HttpResponse> Get(const std::string& url, std::size_t max_body = 0) {
    HttpRequest req;
    req.url = url;
    req.max_body = max_body;
    req.timeout = 30s;
    return HttpDo(base::Context::Background(), req);
  }

  // The echo route's view of a request.
  struct Echo {
    std::string method, url, body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Matches names case-insensitively and returns the first match. nullopt, rather than an empty
    // string, lets tests tell an absent header from one sent empty, such as X-Empty.
    std::optional<std::string> header(const std::string& name) const {
      for (auto& [k, v] : headers) {
        if (base::EqualFold(k, name)) return v;
      }
      return std::nullopt;
    }
  };
  static Echo ParseEcho(const std::string& body) {
    Echo e;
    auto v = base::json::Parse(body);
    // On a parse failure the test is marked failed and an empty Echo is returned, so the caller's
    // checks fail instead of reading fields that are not there.
    EXPECT_TRUE(v.ok()) << body;
    if (!v.ok()) return e;
    e.method = *v.value.Get("method")->GetString();
    e.url = *v.value.Get("url")->GetString();
    e.body = *v.value.Get("body")->GetString();
    const auto& raw = *v.value.Get("headers")->GetArray();
    // The headers arrive as one flat array of alternating names and values. The i + 1 < size bound
    // leaves out a trailing name that has no value.
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
      e.headers.emplace_back(*raw[i].GetString(), *raw[i + 1].GetString());
    }
    return e;
  }

  static TestServer* server_;
};
TestServer* HttpsTest::server_ = nullptr;

TEST_F(HttpsTest, StatusCodeAndReasonPhraseFromTheStatusLine) {
  struct Case {
    std::string path;
    int status;
    std::string text;
    std::string body;
  } cases[] = {
      {"/status/200", 200, "200 OK", "status body"},
      {"/status/404", 404, "404 Not Found", "status body"},
      {"/status/204", 204, "204 No Content", ""},
      {"/status/500", 500, "500 Internal Server Error", "status body"},
      {"/status/299?reason=Quite%20Fine", 299, "299 Quite Fine", "status body"},
      {"/bytes?n=100000", 200, "200 OK", std::string(100000, 'a')},
  };
  // The 299 case with a custom reason shows that status_text is taken from the status line itself,
  // not looked up from the code. The 204 case expects an empty body.
  for (const auto& c : cases) {
    auto res = Get(server_->https + c.path);
    ASSERT_TRUE(res.ok()) << c.path << ": " << res.err.Message();
    EXPECT_EQ(res.value.status, c.status) << c.path;
    EXPECT_EQ(res.value.status_text, c.text) << c.path;
    EXPECT_EQ(res.value.body, c.body) << c.path;
  }
}

TEST_F(HttpsTest, SendsMethodHeadersAndBodyAsGivenAndNothingOfItsOwn) {
  struct Case {
    std::string method, body;
    // For an empty body, POST expects "0" while DELETE and GET expect no Content-Length at all.
    std::optional<std::string> length;  // Content-Length expected
  } cases[] = {
      {"POST", R"({"a":1})", "7"},  {"POST", "", "0"},         {"PUT", "put body", "8"},
      {"DELETE", "", std::nullopt}, {"GET", "", std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = server_->https + "/echo?x=1";
    req.headers = {{"X-First", "1"}, {"Authorization", "Bearer k"}, {"X-Empty", ""}};
    req.body = c.body;
    auto res = HttpDo(base::Context::Background(), req);
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.err.Message();
    Echo e = ParseEcho(res.value.body);
    EXPECT_EQ(e.method, c.method);
    EXPECT_EQ(e.url, "/echo?x=1");
    EXPECT_EQ(e.body, c.body);
    EXPECT_EQ(e.header("X-First"), "1");
    EXPECT_EQ(e.header("Authorization"), "Bearer k");
    EXPECT_EQ(e.header("X-Empty"), "");
    EXPECT_EQ(e.header("Content-Length"), c.length) << c.method;
    // No header the caller did not ask for beyond the transport's own.
    EXPECT_EQ(e.header("Accept"), std::nullopt);
    EXPECT_EQ(e.header("Content-Type"), std::nullopt);
    EXPECT_EQ(e.header("Expect"), std::nullopt);
    EXPECT_EQ(e.header("User-Agent"), std::nullopt);
  }
}

TEST_F(HttpsTest, ErrorsNameTheMethodAndTheAddress) {
  struct Case {
    std::string method, url;
    bool https_only;
    std::string prefix;  // the whole message starts with this; {} stands for the shown address
  } cases[] = {
      {"POST", "https://127.0.0.1:1/x?token=t", false, R"(Post "{}": )"},
      {"GET", "ftp://127.0.0.1/x", false, R"(Get "{}": unsupported protocol scheme "ftp")"},
      {"GET", "127.0.0.1/x", false, R"(parse "{}": missing protocol scheme)"},
      {"GET", "http://127.0.0.1:1/x", true, R"(Get "{}": refusing a non-https address)"},
      {"DELETE", server_->https + "/echo", true, ""},
  };
  // Without a rule the address is shown as given; with one, every error shows it by the rule.
  const AddressRule rules[] = {nullptr, [](const std::string& url) { return "<" + url + ">"; }};
  // Each case runs once without an address rule and once with a rule that wraps the URL in angle
  // brackets. The rule is global, so it is reset to nullptr afterwards so that it cannot leak into
  // other tests.
  for (AddressRule rule : rules) {
    SetShownAddressRule(rule);
    for (const auto& c : cases) {
      HttpRequest req;
      req.method = c.method;
      req.url = c.url;
      req.https_only = c.https_only;
      auto res = HttpDo(base::Context::Background(), req);
      // An empty prefix marks a case that must succeed; here that is the https DELETE with
      // https_only set.
      if (c.prefix.empty()) {
        EXPECT_TRUE(res.ok()) << res.err.Message();
        continue;
      }
      ASSERT_FALSE(res.ok()) << c.url;
      const std::string prefix =
          fmt::format(fmt::runtime(c.prefix), rule ? "<" + c.url + ">" : c.url);
      EXPECT_TRUE(res.err.Message().starts_with(prefix)) << res.err.Message();
      EXPECT_GT(res.err.Message().size(), prefix.size() - 1);
    }
  }
  SetShownAddressRule(nullptr);

  // An address reached by a redirect is shown by the rule too.
  SetShownAddressRule([](const std::string& url) { return "<" + url + ">"; });
  HttpRequest req;
  // The target is percent-encoded in the query. The expected message names the redirect's target,
  // not the first URL requested.
  req.url = server_->https + "/redirect?code=302&to=http%3A%2F%2F127.0.0.1%3A1%2Fy";
  req.follow_redirects = true;
  req.https_only = true;
  auto res = HttpDo(base::Context::Background(), req);
  SetShownAddressRule(nullptr);
  EXPECT_EQ(res.err.Message(),
            R"(Get "<http://127.0.0.1:1/y>": redirect to a non-https address refused)");
}

TEST_F(HttpsTest, TrustsOnlyTheConfiguredCertificates) {
  const std::string certs = std::string(BRENLOW_TEST_BINARY_DIR) + "/tls";
  // The system's store alone does not know the test CA.
  ::unsetenv("SSL_CERT_FILE");
  // With the variable unset, the handshake fails against the system store. Only the
  // method-and-address prefix of the error is checked.
  auto res = Get(server_->https + "/status/200");
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.err.Message().starts_with("Get \"" + server_->https + "/status/200\": "))
      << res.err.Message();

  // A certificate folder in OpenSSL's hashed layout, given through SSL_CERT_DIR.
  auto dir = fs::path(certs) / ("hashed-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Command hash;
  hash.path = "openssl";
  hash.args = {"x509", "-hash", "-noout", "-in", certs + "/ca.pem"};
  hash.stdout_mode = Stdio::Pipe;
  auto started = Start(hash);
  ASSERT_TRUE(started.ok()) << started.err.Message();
  LineReader lines(started.value->stdout_pipe.get());
  auto name = lines.Next();
  // Requires that a line was read and that Wait reported no error, meaning openssl exited with
  // status 0.
  ASSERT_TRUE(name && !started.value->Wait());
  fs::copy_file(certs + "/ca.pem", dir / (*name + ".0"), fs::copy_options::overwrite_existing);
  Setenv("SSL_CERT_DIR", dir.string());
  res = Get(server_->https + "/status/200");
  EXPECT_TRUE(res.ok()) << res.err.Message();
  fs::remove_all(dir);

  // The name must match the certificate too: it was made for localhost and 127.0.0.1 only.
  Setenv("SSL_CERT_FILE", certs + "/ca.pem");
  ::unsetenv("SSL_CERT_DIR");
  std::string port = server_->https.substr(server_->https.rfind(':'));
  res = Get("https://127.0.0.2" + port + "/status/200");
  EXPECT_FALSE(res.ok());
}

// Waits, bounded, until the server has seen a request for path.
bool serverSaw(const TestServer& server, const std::string& path) {
  // Makes 500 tries 10 ms apart, so it gives up after roughly 5 s.
  for (int i = 0; i < 500; ++i) {
    for (const auto& line : server.Log()) {
      // Log lines are "METHOD URL USER-AGENT". The spaces on both sides match the URL exactly, so
      // "/hang?12" cannot satisfy a search for "/hang?1".
      if (line.find(" " + path + " ") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(HttpsTest, CancellationAbortsATransferInFlightAtOnce) {
  // Waiting for the answer's headers, and in the middle of its body.
  for (std::string path : {"/hang", "/drip"}) {
    path += "?" + std::to_string(::getpid());  // tells this request apart in the server's log
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> done{false};
    base::Result<HttpResponse> res;
    // The context is captured by copy, while res and done are shared with the test thread by
    // reference.
    std::thread t([&, ctx = ctx] {
      HttpRequest req;
      req.url = server_->https + path;
      res = HttpDo(ctx, req);
      done = true;
    });
    // Cancels only after the server holds the request, so the cancellation hits a transfer already
    // in flight; done must still be false at that point.
    ASSERT_TRUE(serverSaw(*server_, path));
    EXPECT_FALSE(done.load());
    auto cancelled_at = std::chrono::steady_clock::now();
    cancel();
    t.join();
    auto took = std::chrono::steady_clock::now() - cancelled_at;
    // Far less than the transfer loop's ten-second poll: the cancellation woke it.
    EXPECT_LT(took, 3s) << path;
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.err.Message(), "Get \"" + server_->https + path + "\": context canceled");
    // The error must both read "context canceled" and match base::Canceled.
    EXPECT_TRUE(base::Is(res.err, base::Canceled));
  }
}

TEST_F(HttpsTest, TimeLimitsOfTheRequestAndOfTheContext) {
  const std::string url = server_->https + "/hang";
  HttpRequest req;
  req.url = url;
  // /hang never sends headers, so the 200 ms limit runs out while awaiting them, as the expected
  // message says.
  req.timeout = 200ms;
  auto res = HttpDo(base::Context::Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err.Message(), "Get \"" + url +
                                   "\": context deadline exceeded (Client.Timeout exceeded while "
                                   "awaiting headers)");
  EXPECT_TRUE(base::Is(res.err, base::DeadlineExceeded));

  // The body's limit: generous, so that the headers are surely in before it ends (a loaded
  // machine can take longer than 200 ms for the handshake alone).
  req.url = server_->https + "/drip";
  req.timeout = 2s;
  res = HttpDo(base::Context::Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(
      res.err.Message().ends_with("(Client.Timeout or context cancellation while "
                                  "reading body)"))
      << res.err.Message();

  req.url = url;
  // Clearing the per-request limit leaves the context's 200 ms deadline as the only limit. The
  // message then carries no Client.Timeout note.
  req.timeout = {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  res = HttpDo(ctx, req);
  // Cancelling releases the context's timer now that the request is over.
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err.Message(), "Get \"" + url + "\": context deadline exceeded");

  // A context that has ended already sends nothing.
  auto [done, cancel2] = base::WithCancel(base::Context::Background());
  cancel2();
  req.url = server_->https + "/echo?never";
  res = HttpDo(done, req);
  EXPECT_TRUE(base::Is(res.err, base::Canceled));
  // "never" appears only in this URL, so any log line containing it would mean the request went
  // out despite the ended context.
  for (const auto& line : server_->Log()) EXPECT_EQ(line.find("never"), std::string::npos);
}

TEST_F(HttpsTest, RedirectsOnlyWhenAskedAndNeverOffHttpsWhenHttpsOnly) {
  // Percent-encodes every byte that is not alphanumeric as an upper-case %XX, for example ':' as
  // %3A and '/' as %2F, so the target survives intact as one query value.
  auto redirect = [&](const std::string& to, int code = 302) {
    std::string enc;
    for (char ch : to) {
      if (isalnum(static_cast<unsigned char>(ch))) {
        enc += ch;
      } else {
        enc += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
      }
    }
    return server_->https + "/redirect?code=" + std::to_string(code) + "&to=" + enc;
  };
  HttpRequest req;
  req.headers = {{"User-Agent", "agent/1"}};

  // Not asked: the redirect is the answer.
  req.url = redirect(server_->https + "/echo");
  auto res = HttpDo(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.err.Message();
  // Without follow_redirects, the 302 itself comes back as a successful response.
  EXPECT_EQ(res.value.status_text, "302 Found");

  // Asked: the headers go again on the next hop; credentials only to the same host.
  req.follow_redirects = true;
  req.headers.emplace_back("Authorization", "Bearer secret");
  res = HttpDo(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.err.Message();
  EXPECT_EQ(res.value.status, 200);
  EXPECT_EQ(ParseEcho(res.value.body).header("User-Agent"), "agent/1");
  EXPECT_EQ(ParseEcho(res.value.body).header("Authorization"), "Bearer secret");
  // https_localhost is the same server under another host name. User-Agent still arrives, but
  // Authorization is dropped.
  req.url = redirect(server_->https_localhost + "/echo");
  res = HttpDo(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.err.Message();
  EXPECT_EQ(ParseEcho(res.value.body).header("User-Agent"), "agent/1");
  EXPECT_EQ(ParseEcho(res.value.body).header("Authorization"), std::nullopt);
  req.headers.pop_back();

  // 303 turns a POST into a GET without a body; 307 repeats both.
  for (int code : {303, 307}) {
    req.method = "POST";
    req.body = "payload";
    req.url = redirect(server_->https + "/echo", code);
    res = HttpDo(base::Context::Background(), req);
    ASSERT_TRUE(res.ok()) << res.err.Message();
    Echo e = ParseEcho(res.value.body);
    EXPECT_EQ(e.method, code == 303 ? "GET" : "POST");
    EXPECT_EQ(e.body, code == 303 ? "" : "payload");
  }
  req.method = "GET";
  req.body.clear();

  // A chain longer than the limit.
  req.url = server_->https + "/loop";
  // With a limit of 3, the /loop chain ends in the error below. The limit is then set to 10 for
  // the cases that follow.
  req.max_redirects = 3;
  res = HttpDo(base::Context::Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err.Message(), "Get \"" + server_->https + "/loop\": stopped after 3 redirects");
  req.max_redirects = 10;

  // Off https: followed when allowed, refused before any request when https_only.
  const std::string tag = std::to_string(::getpid());
  req.url = redirect(server_->http + "/echo?allowed-" + tag);
  res = HttpDo(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.err.Message();
  EXPECT_EQ(res.value.status, 200);
  const std::string refused = server_->http + "/echo?refused-" + tag;
  req.url = redirect(refused);
  req.https_only = true;
  res = HttpDo(base::Context::Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err.Message(), "Get \"" + refused + "\": redirect to a non-https address refused");
  int allowed = 0;
  // Exactly one request with the allowed tag may appear. The trailing space in "refused-" + tag +
  // " " matches only the exact refused URL, which must never appear, because the refusal happens
  // before any request goes out.
  for (const auto& line : server_->Log()) {
    allowed += line.starts_with("GET /echo?allowed-" + tag);
    EXPECT_EQ(line.find("refused-" + tag + " "), std::string::npos) << line;
  }
  EXPECT_EQ(allowed, 1);
}

TEST_F(HttpsTest, BodyCutSilentlyAtTheLimitWithoutReadingFurther) {
  struct Case {
    std::string path;
    std::size_t max;
    std::size_t want;
  } cases[] = {
      {"/bytes?n=999", 1000, 999},
      {"/bytes?n=1000", 1000, 1000},
      {"/bytes?n=1001", 1000, 1000},
      {"/bytes?n=5", 0, 5},
      // An endless body ends at the limit: reading on would never return.
      {"/endless", 100000, 100000},
  };
  for (const auto& c : cases) {
    auto res = Get(server_->https + c.path, c.max);
    ASSERT_TRUE(res.ok()) << c.path << ": " << res.err.Message();
    EXPECT_EQ(res.value.body.size(), c.want) << c.path;
    EXPECT_EQ(res.value.status, 200);
  }
}

TEST_F(HttpsTest, ProxyVariablesAreHonoured) {
  // Counts CONNECT lines for localhost. The proxy is the test server's own plain-http port, so
  // every tunnel it opens shows up in the same log.
  auto connects = [&] {
    int n = 0;
    for (const auto& line : server_->Log()) n += line.starts_with("CONNECT localhost:");
    return n;
  };
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    SCOPED_TRACE(var);
    int before = connects();
    Setenv(var, server_->http);
    // Uses https_localhost so that the CONNECT target reads "localhost:PORT", which the count
    // matches.
    auto res = Get(server_->https_localhost + "/status/200");
    ASSERT_TRUE(res.ok()) << res.err.Message();
    EXPECT_EQ(connects(), before + 1);
    // A plain http proxy still carries an https-only request (tunnelled, TLS end to end).
    HttpRequest req;
    req.url = server_->https_localhost + "/status/200";
    req.https_only = true;
    res = HttpDo(base::Context::Background(), req);
    ASSERT_TRUE(res.ok()) << res.err.Message();
    EXPECT_EQ(connects(), before + 2);
    before += 1;

    // no_proxy exempts the host.
    Setenv("no_proxy", "localhost");
    res = Get(server_->https_localhost + "/status/200");
    ASSERT_TRUE(res.ok()) << res.err.Message();
    EXPECT_EQ(connects(), before + 1);
    ::unsetenv(var);
    ::unsetenv("no_proxy");
  }
}

TEST_F(HttpsTest, ManyThreadsAtOnce) {
  // 16 threads each make 4 requests, 64 in all. Each body, such as "t3i2", is unique, so a reply
  // that reached the wrong caller fails the comparison.
  constexpr int kThreads = 16, kEach = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest req;
        req.method = "POST";
        req.url = server_->https + "/echo";
        req.body = "t" + std::to_string(t) + "i" + std::to_string(i);
        // The 60 s limit leaves room for 64 handshakes at once on a loaded machine.
        req.timeout = 60s;
        auto res = HttpDo(base::Context::Background(), req);
        if (res.ok() && ParseEcho(res.value.body).body == req.body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace brenlow::sys
