// Test side of the fake service (fakeservice.js): starts it as a child and drives it through its
// command lines. Header-only, for the tests of sys and hivra.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"

namespace brenlow::testing {

// The folder with the test CA (ca.pem, server.pem, server-key.pem), made once per build.
inline std::string TestCaDir() {
  static const std::string dir = [] {
    std::string d = std::string(BRENLOW_TEST_BINARY_DIR) + "/tls";
    auto p = sys::Start({.path = std::string(BRENLOW_TESTDATA) + "/tls/make-test-ca",
                         .args = {d},
                         .new_process_group = false});
    if (p.err || p.value->Wait()) ADD_FAILURE() << "make-test-ca failed";
    return d;
  }();
  return dir;
}

// Makes TLS clients of this process trust the test CA. Call while no other thread reads the
// environment.
inline void TrustTestCa() { ::setenv("SSL_CERT_FILE", (TestCaDir() + "/ca.pem").c_str(), 1); }

class FakeService {
 public:
  explicit FakeService(bool tls = false) {
    sys::Command cmd{.path = "node",
                     .args = {std::string(BRENLOW_TESTDATA) + "/fakeservice/fakeservice.js"},
                     .stdin_mode = sys::Stdio::Pipe,
                     .stdout_mode = sys::Stdio::Pipe,
                     .new_process_group = false};
    if (tls) {
      cmd.args.push_back("--tls");
      cmd.args.push_back(TestCaDir());
    }
    auto p = sys::Start(cmd);
    if (p.err) {
      ADD_FAILURE() << "fake service: " << p.err.Message();
      return;
    }
    proc_ = std::move(p.value);
    reader_ = std::make_unique<sys::LineReader>(proc_->stdout_pipe.get());
    auto line = reader_->Next();
    if (!line) {
      ADD_FAILURE() << "fake service did not start";
      return;
    }
    auto v = base::json::Parse(*line);
    if (v.err) {
      ADD_FAILURE() << "fake service: " << *line;
      return;
    }
    port_ = static_cast<int>(*v.value.Get("port")->GetInt64());
    base_ = *v.value.Get("base")->GetString();
  }

  ~FakeService() {
    if (!proc_) return;
    proc_->stdin_pipe.Close();  // the service ends when its input does
    if (!proc_->WaitFor(std::chrono::seconds(10))) proc_->Kill();
    (void)proc_->Wait();
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/api" or https.
  const std::string& base() const { return base_; }

  // Runs one command given as the members of a JSON object (without "id"); returns the reply.
  // A failed command fails the test and gives a reply with "ok" false.
  base::json::Value Cmd(const std::string& members) {
    std::lock_guard lock(mu_);
    std::string line = "{\"id\":" + std::to_string(++seq_) + "," + members + "}\n";
    if (!proc_ || sys::WriteAll(proc_->stdin_pipe.get(), line)) {
      ADD_FAILURE() << "fake service gone";
      return {};
    }
    auto reply = reader_->Next();
    if (!reply) {
      ADD_FAILURE() << "fake service gone";
      return {};
    }
    auto v = base::json::Parse(*reply);
    if (v.err || !v.value.Get("ok") || !*v.value.Get("ok")->GetBool()) {
      ADD_FAILURE() << "fake service command " << members << ": " << *reply;
    }
    return v.value;
  }

  // The list a command answers with: List("frames", "\"conn\":0") is the frames of connection 0.
  std::vector<base::json::Value> List(const std::string& what, const std::string& extra = "") {
    auto r = Cmd("\"cmd\":\"" + what + "\"" + (extra.empty() ? "" : "," + extra));
    auto* v = r.Get(what);
    const auto* items = v ? v->GetArray() : nullptr;
    return items ? std::vector<base::json::Value>(items->begin(), items->end())
                 : std::vector<base::json::Value>{};
  }

  // Waits (in the service, bounded) for an event: Wait("conns", "\"count\":2").
  bool Wait(const std::string& what, const std::string& extra = "") {
    auto r = Cmd("\"cmd\":\"wait\",\"for\":\"" + what + "\"" + (extra.empty() ? "" : "," + extra));
    auto* ok = r.Get("ok");
    return ok && *ok->GetBool();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<sys::Process> proc_;
  std::unique_ptr<sys::LineReader> reader_;
  int port_ = 0;
  std::string base_;
  int seq_ = 0;
};

}  // namespace brenlow::testing
