// For tests that speak HTTPS: a real local server (testdata/https/server.js) with a certificate
// from the throw-away test CA, which the process is made to trust through SSL_CERT_FILE.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/sys/fd.h"
#include "internal/sys/https.h"
#include "internal/sys/process.h"

namespace brenlow::sys::testing {

// Makes (once, idempotently) the test CA in the test's build folder and trusts it for the rest
// of the process. Returns the folder.
inline std::string TrustTestCA() {
  const std::string dir = std::string(BRENLOW_TEST_BINARY_DIR) + "/tls";
  Command cmd;
  cmd.path = std::string(BRENLOW_TESTDATA) + "/tls/make-test-ca";
  cmd.args = {dir};
  auto started = Start(cmd);
  EXPECT_TRUE(started.ok()) << started.err.Message();
  if (started.ok()) {
    EXPECT_FALSE(started.value->Wait()) << "make-test-ca failed";
  }
  Setenv("SSL_CERT_FILE", dir + "/ca.pem");
  return dir;
}

// The server, running until destroyed. Files under root are served at /files/.
class TestServer {
 public:
  explicit TestServer(const std::string& root = "") {
    const std::string certs = TrustTestCA();
    Command cmd;
    cmd.path = "node";
    cmd.args = {std::string(BRENLOW_TESTDATA) + "/https/server.js", certs};
    if (!root.empty()) cmd.args.push_back(root);
    cmd.stdin_mode = Stdio::Pipe;
    cmd.stdout_mode = Stdio::Pipe;
    auto started = Start(cmd);
    if (!started.ok()) {
      ADD_FAILURE() << "start the test server: " << started.err.Message();
      return;
    }
    proc_ = std::move(started.value);
    LineReader lines(proc_->stdout_pipe.get());
    auto first = lines.Next();
    if (!first) {
      ADD_FAILURE() << "the test server printed no ports";
      return;
    }
    auto parsed = base::json::Parse(*first);
    const base::json::Value* tls = parsed.value.Get("https");
    const base::json::Value* plain = parsed.value.Get("http");
    if (!parsed.ok() || !tls || !plain) {
      ADD_FAILURE() << "the test server printed " << *first;
      return;
    }
    https = "https://127.0.0.1:" + std::to_string(tls->GetInt64().value_or(0));
    http = "http://127.0.0.1:" + std::to_string(plain->GetInt64().value_or(0));
    https_localhost = "https://localhost:" + std::to_string(tls->GetInt64().value_or(0));
  }

  // "https://127.0.0.1:PORT", "http://127.0.0.1:PORT", "https://localhost:PORT".
  std::string https, http, https_localhost;

  // The requests seen so far: "METHOD URL USER-AGENT" (User-Agent "-" when none was sent).
  std::vector<std::string> Log() const {
    HttpRequest req;
    req.url = https + "/_log";
    auto res = HttpDo(base::Context::Background(), req);
    EXPECT_TRUE(res.ok()) << res.err.Message();
    std::vector<std::string> lines;
    for (auto& l : base::Split(res.value.body, "\n")) {
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }

 private:
  std::unique_ptr<Process> proc_;
};

}  // namespace brenlow::sys::testing
