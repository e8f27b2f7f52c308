// Drives one coding agent that speaks the Agent Client Protocol over its standard input and
// output. Every call starts a fresh agent, opens one session, does its one thing and shuts the
// agent down again; nothing is shared between calls, so calls may run concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/model_menu.h"

namespace brenlow::acp {

// The delta callback: one piece of answer text. May be empty (absent). Called on the agent's
// reader thread, one piece at a time, in order of arrival.
using StreamFunc = std::function<void(const std::string& delta)>;

// The model menu (base/model_menu.h), under the names the client uses.
using ModelOption = base::ModelOption;
using ModelsResult = base::ModelsResult;

// The agent to start. The caller fills the record; the client only reads it.
struct Client {
  std::string Bin;                // program name (looked up on PATH) or path
  std::vector<std::string> Args;  // its arguments
  std::string Cwd;                // working folder; empty: the daemon's own
  std::vector<std::string> Env;   // name=value entries added to the inherited environment

  // Runs one prompt in a new session of a new agent process and returns the answer collected
  // from the agent's message chunks. The model, when non-empty, is set through
  // "session/set_config_option". On failure the answer is empty.
  base::Result<std::string> RunPrompt(const base::Context& ctx, const std::string& prompt,
                                      const std::string& model, const StreamFunc& onDelta) const;

  // Opens a session and reads the model menu from its "session/new" result.
  base::Result<ModelsResult> ListModels(const base::Context& ctx) const;
};

// The model menu of a raw "session/new" result. Never fails; unreadable input gives an empty
// menu.
ModelsResult ParseModelConfig(std::string_view raw);

}  // namespace brenlow::acp
