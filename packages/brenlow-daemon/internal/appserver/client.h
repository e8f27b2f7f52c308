// Drives the Codex app-server: a child that speaks JSON-RPC 2.0, one message per line, over its
// standard input and output. Every call starts its own child and ends it before it returns;
// nothing is shared between calls, so calls may run concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/model_menu.h"

namespace brenlow::appserver {

// The delta callback: one piece of answer text. May be empty (absent). Called on the reader
// thread, one piece at a time, in order of arrival.
using StreamFunc = std::function<void(const std::string& delta)>;

// The model menu (base/model_menu.h), under the names the client uses.
using ModelOption = base::ModelOption;
using ModelsResult = base::ModelsResult;

// The settings of one call. The caller builds it; the client only reads it.
struct Client {
  std::string Bin;                // a path, or a name without "/" looked up on PATH
  std::vector<std::string> Args;  // its arguments, in order
  std::string Cwd;                // child's working folder and the thread's "cwd"; empty: left out
  std::string Sandbox;            // "sandbox" of "thread/start"; empty: left out
  std::string ApprovalPolicy;     // "approvalPolicy" of "thread/start"; empty: left out
  bool AutoApprove = false;       // approve the app-server's approval requests
  std::vector<std::string> Env;   // NAME=value entries added to the inherited environment

  // Runs the prompt as the single turn of a new ephemeral thread. Returns the turn's answer and
  // error; after a failure during the turn the answer holds the deltas received so far.
  base::Result<std::string> RunPrompt(const base::Context& ctx, const std::string& prompt,
                                      const std::string& model, const StreamFunc& onDelta) const;

  // Asks the app-server for its model menu ("model/list").
  base::Result<ModelsResult> ListModels(const base::Context& ctx) const;
};

// The menu of a raw "model/list" result. Never fails; unreadable input gives an empty menu.
ModelsResult parseModelList(std::string_view raw);

// The last non-blank line of text, trimmed, cut to 300 bytes followed by "…" when longer.
std::string lastLine(std::string_view text);

}  // namespace brenlow::appserver
