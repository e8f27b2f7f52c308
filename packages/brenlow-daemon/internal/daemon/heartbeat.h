// The heartbeat loop: one request every interval while the daemon serves, and the process's end
// after the service refused the key twice in a row.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/context.h"
#include "internal/config/config.h"
#include "internal/hivra/client.h"

namespace brenlow::daemon {

inline constexpr base::Duration heartbeatInterval = std::chrono::seconds(30);
inline constexpr base::Duration heartbeatTimeout = std::chrono::seconds(10);

struct HeartbeatOptions {
  base::Duration interval = heartbeatInterval;
  base::Duration timeout = heartbeatTimeout;
  // Ends the process after the second refusal in a row; tests replace it.
  std::function<void()> exit;
};

// Runs until ctx ends. cfg is read without a lock: nobody writes it once the loop runs.
void heartbeatLoop(const base::Context& ctx, const hivra::Client& client, const config::Config& cfg,
                   const HeartbeatOptions& opts);

// Ends the process with status 1 at once, after killing the agent programs still running.
[[noreturn]] void exitOnRejectedKey();

}  // namespace brenlow::daemon
