// The heartbeat loop: one request every interval while the daemon serves, and the process's end
// after the service refused the key twice in a row.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/context.h"
#include "internal/base/ticker.h"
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

// Starts the heartbeat on a thread of its own: one request every interval, the first one interval
// from now, until ctx ends or the returned ticker is stopped. A heartbeat that falls due while one
// is under way goes out as soon as that one returns. client and cfg must outlive the ticker; cfg
// is read without a lock: nobody writes it once the heartbeat runs.
base::Result<base::Ticker> StartHeartbeat(const base::Context& ctx, const hivra::Client& client,
                                          const config::Config& cfg, const HeartbeatOptions& opts);

// Ends the process with status 1 at once, after killing the agent programs still running.
[[noreturn]] void exitOnRejectedKey();

}  // namespace brenlow::daemon
