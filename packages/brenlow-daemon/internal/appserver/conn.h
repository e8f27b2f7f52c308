// Inside the package: one started app-server and the pieces of the exchange that tests reach
// directly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/appserver/client.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/jsonrpc/conn.h"
#include "internal/sys/stream.h"

namespace brenlow::appserver {

// The time limits of one call; tests make them small.
struct Limits {
  // Each of "initialize", "thread/start" and "model/list", counted on its own.
  base::Duration handshakeTimeout = std::chrono::seconds(60);
  // The longest silence of the child's output that a running turn accepts.
  base::Duration turnIdleTimeout = std::chrono::minutes(10);
  // How often a running turn checks the silence.
  base::Duration turnTick = std::chrono::seconds(30);
  // Each of the two waits for the reader when closing.
  base::Duration readerDrainGrace = std::chrono::seconds(5);
  // Once the agent has exited, how long its output may stay open, held by a tool it left behind,
  // before its waiting requests fail: the grace print mode gives such an output.
  base::Duration outputGrace = std::chrono::seconds(5);
};

inline constexpr size_t stderrTailBytes = 4096;

// Keeps the last max bytes written to it and passes every byte on to out (outside its lock).
class tailWriter {
 public:
  explicit tailWriter(size_t max, std::function<void(std::string_view)> out = nullptr)
      : tail_(max, sys::BoundedBuffer::Keep::kLast), out_(std::move(out)) {}
  // Always the whole count; never fails.
  size_t Write(std::string_view p);
  std::string Tail() const { return tail_.String(); }

 private:
  sys::BoundedBuffer tail_;
  std::function<void(std::string_view)> out_;
};

// What "turn/completed" reported: the answer and the error its status gives.
struct turnOutcome {
  std::string text;
  base::Error err;
};

// One started app-server, owned by the call that started it.
class conn {
 public:
  conn(const Client& c, const StreamFunc& onDelta, std::function<void(std::string_view)> errOut);
  ~conn();

  base::Result<std::string> request(const base::Context& ctx, const std::string& method,
                                    base::json::Value params);
  base::Result<std::string> startThread(const base::Context& ctx, const std::string& model,
                                        const Limits& limits);
  base::Result<std::string> runTurn(const base::Context& ctx, const std::string& threadID,
                                    const std::string& prompt, const Limits& limits);
  void interrupt(const std::string& threadID);
  void close();
  base::Error exitError(std::string_view what) const;
  std::string collected();
  std::string Tail() const { return stderr_.Tail(); }

  // Starts the child and its reader (the first half of dial).
  base::Error start(const base::Context& ctx, const Limits& limits);

 private:
  jsonrpc::Reply handleServerRequest(const std::string& method);
  void handleNotification(const base::json::Value& msg);
  void finishTurn(const base::json::Value* params);

  const Client& client_;
  tailWriter stderr_;
  bool autoApprove_;
  const StreamFunc onDelta_;  // set once: the reader calls it without the lock

  std::mutex turnMu_;
  std::string turnID_;
  std::string deltas_;
  std::shared_ptr<base::Slot<turnOutcome>> turnDone_;

  // Last, so that it is destroyed first: its threads call back into the members above.
  std::unique_ptr<jsonrpc::Conn> rpc_;
};

// Starts the app-server and requests "initialize". errOut receives the child's error output
// (the daemon's standard error when null).
base::Result<std::unique_ptr<conn>> dial(const Client& c, const base::Context& ctx,
                                         const StreamFunc& onDelta, const Limits& limits,
                                         std::function<void(std::string_view)> errOut = nullptr);

base::Result<std::string> runPrompt(const Client& c, const base::Context& ctx,
                                    const std::string& prompt, const std::string& model,
                                    const StreamFunc& onDelta, const Limits& limits,
                                    std::function<void(std::string_view)> errOut = nullptr);
base::Result<ModelsResult> listModels(const Client& c, const base::Context& ctx,
                                      const Limits& limits,
                                      std::function<void(std::string_view)> errOut = nullptr);

}  // namespace brenlow::appserver
