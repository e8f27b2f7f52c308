// Line-delimited JSON-RPC 2.0 with a child process: one compact JSON value per line on the
// child's standard input and output. Shared by the agent clients; they differ only in the
// options below (request layout, error output, their replies, the error for an ended output).
//
// One reader thread per connection owns the child's standard output: it delivers replies to the
// waiting requests, answers the child's own requests and hands notifications to the client, one
// line at a time, in order. Writes from any thread are serialised so lines never interleave.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/sys/child.h"
#include "internal/sys/process.h"
#include "internal/sys/stream.h"

namespace brenlow::jsonrpc {

namespace json = base::json;

// The answer to one of the child's requests: a result, or an error with code and message.
struct Reply {
  json::Value result;
  bool is_error = false;
  int64_t code = 0;
  std::string message;

  static Reply Result(json::Value v) { return Reply{std::move(v)}; }
  static Reply Error(int64_t code, std::string message) {
    return Reply{json::Value(), true, code, std::move(message)};
  }
};

inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInternalError = -32603;

// The reply to a method that the client does not handle.
Reply MethodNotFound(std::string_view method);

// True for the error of a pipe that could not be made, which callers pass on unchanged rather
// than as a failed start.
bool IsPipeError(const base::Error& err);

struct Options {
  // Requests as a map ({"id","jsonrpc","method","params"}, keys sorted) instead of a record
  // ({"jsonrpc","id","method","params"}).
  bool map_requests = false;

  // Answers a request of the child; runs on the reader thread. Unset: every method is refused
  // with "method not found". The method is the empty text when it is not a string.
  std::function<Reply(const std::string& method, const json::Value& msg)> on_request;
  // Handles a notification of the child; runs on the reader thread.
  std::function<void(const json::Value& msg)> on_notification;

  // When set, the child's standard error is piped here chunk by chunk, from a thread of its own;
  // otherwise the child shares the daemon's standard error.
  std::function<void(std::string_view chunk)> stderr_sink;

  // The error of a request that the end of the child's output ends; what is the request's
  // method. A request that the finishing reader fails reports its own method too: the end is
  // raised before the waiting requests are failed, so that is what it would have woken on.
  std::function<base::Error(std::string_view what)> exit_error;

  // Each of the waits for the reader (and for the child and its error output) when closing.
  base::Duration drain_grace = std::chrono::seconds(5);

  // Once the child has exited, how long its output may stay open (held by a process it left
  // behind) before reading ends, which fails the waiting requests. Lines the child wrote before
  // it exited are all read first, however long their handling takes.
  base::Duration output_grace = std::chrono::seconds(5);

  // When the output ends, how long the reader waits for the error output to end too before it
  // fails the waiting requests, so that exit_error sees the child's last words.
  base::Duration stderr_settle = std::chrono::milliseconds(250);

  // Line buffer: starts at initial_buffer, grows up to max_buffer, which must hold a line with
  // its line feed.
  size_t initial_buffer = 64 * 1024;
  size_t max_buffer = 10 * 1024 * 1024;
};

class Conn {
 public:
  // Starts the child of cmd with its standard input and output as pipes (and its standard error
  // as a pipe when opts.stderr_sink is set), bound to ctx: when ctx ends, the child's process
  // group is killed at once. Then starts the reader. Errors are those of sys::Start unchanged.
  static base::Result<std::unique_ptr<Conn>> Start(sys::Command cmd, const base::Context& ctx,
                                                   Options opts);

  ~Conn();  // closes (as Close) when not closed yet
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends a request and waits for the first of: its reply (the result's raw JSON text, or
  // "rpc error: <error member as received>"), the end of the child's output (exit_error(method)),
  // the end of ctx (ctx's error). A failed write is returned unchanged while ctx is live; the
  // write itself ends with ctx's error when ctx ends first, also when nobody reads the child's
  // input.
  base::Result<std::string> Request(const base::Context& ctx, const std::string& method,
                                    json::Value params);

  // Sends a notification {"jsonrpc","method","params"}; the outcome is ignored. The write ends
  // with ctx at the latest.
  void Notify(const base::Context& ctx, const std::string& method, json::Value params);

  // Takes the next request id without entering a waiting request (for fire-and-forget requests).
  int64_t NextID() { return next_id_.fetch_add(1) + 1; }

  // Serialises v and writes it as one line under the write lock. A value that cannot be written
  // as JSON (NaN, an infinity) is refused with the writer's error and nothing is written. The
  // write ends with ctx (see sys::ChildInput); without one it ends at the latest with Close.
  base::Error WriteJSON(const json::Value& v);
  base::Error WriteJSON(const base::Context& ctx, const json::Value& v);

  // Set once reading the child's output has ended (before waiting requests are failed).
  const base::Event& Gone() const { return gone_; }
  // The error for what (a method, or the client's name for a wait) ended by the end of the
  // output: exit_error(what), followed by how the child ended ("exit status 1") when reading
  // ended because the child had exited while its output stayed open. Call once Gone is set.
  base::Error ExitError(std::string_view what) const;
  // Set once the reader thread has finished its end-of-output steps.
  const base::Event& ReaderDone() const { return child_->ReaderDone(); }
  // Time of the last line read (empty lines too), or of the start, on the monotonic clock.
  base::Clock::time_point LastSeen() const;

  // Shuts the child down (sys::Child::WindDown, each wait bounded by drain_grace): closes its
  // standard input, waits for the reader, kills the child's process group when the reader has
  // not finished, then reaps the child, killing it when it has not exited. Whatever is left of
  // the child's group is killed at the end. Every wait is bounded, also when a process outside
  // the group holds the output open. Idempotent.
  void Close();

  pid_t pid() const;

 private:
  Conn(Options opts);
  base::Error ReadLoop(int fd, const sys::StopSignal* stop);
  void HandleLine(std::string_view line);
  void HandleResponse(const json::Value& msg);
  void HandleRequest(const json::Value& msg);
  void FailPending();
  void Touch();

  Options opts_;
  // Its input's lock is the connection's write lock; wound down by Close.
  std::unique_ptr<sys::Child> child_;
  pid_t pid_ = -1;

  std::atomic<int64_t> next_id_{0};
  std::mutex pend_mu_;
  std::map<int64_t, std::shared_ptr<base::Slot<base::Result<std::string>>>> pending_;

  std::atomic<int64_t> last_seen_{0};
  base::Event gone_;
  // How the child ended, when reading stopped because it had exited with its output held open;
  // written before gone_ is set.
  std::string exited_with_output_open_;

  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace brenlow::jsonrpc
