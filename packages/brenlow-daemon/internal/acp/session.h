// Inside the package: one started agent with its open session, and the pieces of the exchange
// that tests reach directly.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/acp/client.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/jsonrpc/conn.h"

namespace brenlow::acp {

// The time limits of one call; tests make them small.
struct Limits {
  // Bounds starting the agent and its two opening requests together.
  base::Duration openSessionTimeout = std::chrono::seconds(15);
  // Each of the two waits for the reader when shutting the agent down.
  base::Duration readerDrainGrace = std::chrono::seconds(5);
  // Once the agent has exited, how long its output may stay open, held by a tool it left behind,
  // before its waiting requests fail: the grace print mode gives such an output.
  base::Duration outputGrace = std::chrono::seconds(5);
};

// The answer collected from the agent's message chunks, and the callback that sees each chunk.
struct session {
  StreamFunc onDelta;
  std::mutex collectMu;
  std::string collected;
};

struct liveSession {
  std::unique_ptr<jsonrpc::Conn> conn;
  std::shared_ptr<session> sess;
  std::string sessionID;
  std::string newResult;  // raw JSON text of the "session/new" result

  // Shuts the agent down; call exactly once on every way out after a successful open.
  void done() { conn->Close(); }
};

base::Result<std::unique_ptr<liveSession>> openSession(const Client& c, const base::Context& ctx,
                                                       const StreamFunc& onDelta,
                                                       const Limits& limits);

base::Result<std::string> runPrompt(const Client& c, const base::Context& ctx,
                                    const std::string& prompt, const std::string& model,
                                    const StreamFunc& onDelta, const Limits& limits);
base::Result<ModelsResult> listModels(const Client& c, const base::Context& ctx,
                                      const Limits& limits);

// The option id to answer a permission request with: the first option of kind allow_once
// (trimmed, any case), else an option whose id is exactly "allow_once"; empty when none.
std::string pickAllowOnce(std::string_view rawParams);

// A JSON value as plain text: strings as they are, numbers in Go's %v form, objects and lists as
// compact JSON with sorted keys; absent or null gives the empty text.
std::string anyToString(const base::json::Value* v);

// The "sessionId" of a "session/new" result; empty when it is missing or does not decode.
std::string extractSessionID(std::string_view rawResult);

}  // namespace brenlow::acp
