// The job channel: one WebSocket connection to the service at a time, kept up by a reconnect
// loop, carrying jobs and model-menu requests in and answer pieces, keepalives, completions and
// model menus out. The daemon fills the exported fields of a WSConn once and calls Run once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/model_menu.h"
#include "internal/hivra/threads.h"
#include "internal/sys/websocket.h"

namespace brenlow::hivra {

using namespace std::chrono_literals;

// Period of the ping thread.
inline constexpr base::Duration wsPingInterval = 30s;
// First wait before a reconnect, and the wait after a healthy connection.
inline constexpr base::Duration initialReconnectBackoff = 1s;
inline constexpr base::Duration maxReconnectBackoff = 30s;
// Uptime from which a connection counts as healthy.
inline constexpr base::Duration healthyConnectionMin = 60s;
// Period of a running job's keepalive.
inline constexpr base::Duration keepaliveInterval = 30s;
// The handshake limit, and the write deadline of each ping.
inline constexpr base::Duration wsHandshakeTimeout = 15s;
inline constexpr base::Duration wsPingWriteTimeout = 15s;
// The largest accepted inbound message.
inline constexpr std::size_t wsReadLimit = 4194304;
// The keepalive piece: U+200B ZERO WIDTH SPACE.
inline constexpr std::string_view keepaliveDelta = "\xE2\x80\x8B";

// One job as received.
struct JobRequest {
  std::string Type;
  std::string JobID;
  std::string RuntimeID;
  std::string Provider;
  std::string Prompt;
  std::string Model;
  // The "context" member's value exactly as received ("null" for a JSON null); empty when absent.
  std::string Context;
};

// One entry of a model menu, sent as {"id", "name"} (base/model_menu.h).
using ModelOption = base::ModelOption;

// Where a job's answer pieces go, each as one "stream" message (an empty piece sends nothing).
// Called with one piece, it returns once that piece's message is written or has failed. several
// takes pieces that the caller has at hand together, such as the lines of one read of an agent's
// output: each is still its own message, in order, but they go to the socket in one go.
struct DeltaSink {
  std::function<void(const std::string& delta)> one;
  std::function<void(std::span<const std::string_view> deltas)> several;
  void operator()(const std::string& delta) const { one(delta); }
};

// Runs one job: the answer text and the error (both may be set). onDelta takes the pieces of the
// answer as they come.
using JobHandler = std::function<base::Result<std::string>(
    const base::Context& ctx, const JobRequest& job, const DeltaSink& onDelta)>;

// The current model id and the menu.
using ModelsAnswer = base::ModelsResult;
// Answers one model-menu request: the current model id, the menu, and an error.
using ModelsHandler = std::function<base::Result<ModelsAnswer>(
    const base::Context& ctx, const std::string& provider, const std::string& runtimeID,
    const std::string& requestID)>;

// Where the channel writes its log lines; empty means the process-wide logger.
using Logger = std::function<void(base::log::Level level, std::string_view msg,
                                  std::initializer_list<base::log::Attr> attrs)>;

// Durations and clocks of the channel. The daemon keeps the defaults; tests shorten them.
struct WSTiming {
  base::Duration pingInterval = wsPingInterval;
  base::Duration pingWriteTimeout = wsPingWriteTimeout;
  base::Duration keepaliveInterval = hivra::keepaliveInterval;
  base::Duration initialBackoff = initialReconnectBackoff;
  base::Duration maxBackoff = maxReconnectBackoff;
  base::Duration healthyMin = healthyConnectionMin;
  base::Duration handshakeTimeout = wsHandshakeTimeout;
  std::size_t readLimit = wsReadLimit;
  // The clock that measures a connection's uptime; empty means the steady clock.
  std::function<base::Clock::time_point()> now;
  // The reconnect wait; returns false when ctx ended first. Empty means a real wait.
  std::function<bool(const base::Context& ctx, base::Duration d)> sleep;
};

// The keepalives of the running jobs of one channel. Each job's ticks come from a ticker on the
// shared timer thread. The writes go out on one sender thread, since a write may wait for the
// socket and the timer thread must not; it starts with the first keepalive that falls due (most
// jobs end before their first one) and ends with this object.
class Keepalives {
 public:
  Keepalives();
  // Every job has stopped its keepalive by now.
  ~Keepalives();
  Keepalives(const Keepalives&) = delete;
  Keepalives& operator=(const Keepalives&) = delete;

  // Calls send every interval, the first one interval from now, until a tick finds active false.
  // A tick that comes while the last call is still under way is dropped. The returned stop (once;
  // later calls do nothing) cancels the calls to come and waits for one under way, so that none
  // is made after it returns. A zero or negative interval starts nothing.
  std::function<void()> Start(base::Duration interval, std::atomic<bool>& active,
                              std::function<void()> send);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

class WSConn {
 public:
  std::string BaseURL;
  std::string APIKey;
  std::vector<std::string> RuntimeIDs;
  hivra::JobHandler Handler;
  hivra::ModelsHandler ModelsHandler;
  hivra::Logger Logger;
  WSTiming Timing;

  // The reconnect loop: runs until ctx ends, then returns ctx's error. Called once. The job and
  // model-menu threads that it started may still be winding down (their contexts have ended):
  // WaitJobs waits for them, and so does the destructor.
  base::Error Run(const base::Context& ctx);
  void WaitJobs();

  // The job channel's address: the API base with "/brenlow/ws" and the runtime ids in the query.
  base::Result<std::string> dialURL() const;
  // One connection from the dial to the clean-up: its uptime and the error that ended it.
  std::pair<base::Duration, base::Error> serveOnce(const base::Context& ctx);
  // Starts the ping thread of one connection; the returned function stops it (once) and waits.
  // Fails when the thread cannot start.
  base::Result<std::function<void()>> startPing(const base::Context& connCtx,
                                                const std::shared_ptr<sys::WebSocket>& c);

  // Reads and dispatches messages until a read fails; returns that failure.
  base::Error readLoop(const base::Context& ctx, const std::shared_ptr<sys::WebSocket>& c);
  void handleJob(const base::Context& ctx, JobRequest job);
  void writeModelsFailure(const std::string& provider, const std::string& runtimeID,
                          const std::string& requestID, const std::string& error);
  void handleModels(const base::Context& ctx, const std::string& provider,
                    const std::string& runtimeID, const std::string& requestID);
  base::Error writeStream(const JobRequest& job, const std::string& delta);
  // Several pieces, each as its own message, in one write of the connection (empty ones skipped).
  base::Error writeStreams(const JobRequest& job, std::span<const std::string_view> deltas);
  // The completion; one with a long result is encoded into the socket's frames slice by slice
  // while the slices before are sent (the same bytes as at once), so it is never held whole a
  // second time.
  base::Error writeComplete(const JobRequest& job, bool ok, const std::string& result,
                            const std::string& errMsg);
  // Writes v as one text message (its JSON and a line feed) on the current connection and returns
  // once the socket has taken it whole or the write has failed. Fails with "websocket not
  // connected" while there is none. mu is held only to take the connection: the connection keeps
  // each message whole and sends them in the order the calls reach it, and messages of many
  // writers that wait for a busy socket leave together.
  base::Error writeJSON(const base::json::Value& v);
  // The same for a message already encoded, its line feed included; the buffer is handed over.
  base::Error writeText(std::string&& text);

 private:
  void log(base::log::Level level, std::string_view msg,
           std::initializer_list<base::log::Attr> attrs) const;
  base::Clock::time_point now() const;
  // The current connection, or none.
  std::shared_ptr<sys::WebSocket> current();

  std::mutex mu;  // guards conn
  std::shared_ptr<sys::WebSocket> conn;
  Keepalives keepalives_;
  // Job and model-menu threads, joined by WaitJobs (declared last: they use the members above).
  ThreadGroup threads_{kJobThreadStack};
};

// The address as it may be logged: a "token" query value replaced by "***".
std::string redactQuery(const std::string& raw);

}  // namespace brenlow::hivra
