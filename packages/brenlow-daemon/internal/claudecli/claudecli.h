// The Claude program's own model menu, read through its stream-JSON control exchange: one
// "initialize" control request on standard input, the models taken from the matching control
// response on standard output. The caller gets an answer within 15 s; the child is wound down
// afterwards on a thread of the process's own (base::ProcessThreads), so no query waits for the
// program to exit (the end of the process does: base::EndProcessThreads).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/sys/stream.h"

namespace brenlow::claudecli {

// One menu entry as the program reports it.
struct Model {
  std::string Value;          // "value": the model id
  std::string DisplayName;    // "displayName"
  std::string Description;    // "description"
  std::string ResolvedModel;  // "resolvedModel"

  friend bool operator==(const Model&, const Model&) = default;
};

// Starts bin in stream-JSON mode and returns its model menu, in the program's order and never
// empty on success. Every call starts its own child; safe from many threads at once.
base::Result<std::vector<Model>> ListModels(const base::Context& ctx, const std::string& bin);

// The limits of one query. Tests shorten them; ListModels uses the defaults.
struct ListOptions {
  base::Duration list_timeout = std::chrono::seconds(15);  // listTimeout
  base::Duration exit_grace = std::chrono::seconds(5);     // each of the two waits of reap
  // How long standard error may lag behind the end of the output before a missing answer is
  // reported with what standard error held by then.
  base::Duration stderr_settle = std::chrono::milliseconds(250);
  // Called on the wind-down thread once the child has been waited for and every thread of the
  // call has finished.
  std::function<void()> on_reaped;
  // Called on the calling thread with the child's pid once it has been started, before the
  // request is written.
  std::function<void(pid_t)> on_started;
};
base::Result<std::vector<Model>> ListModels(const base::Context& ctx, const std::string& bin,
                                            const ListOptions& opts);

// Cuts short the wind-downs of earlier queries that are still running (their programs are
// killed, and output held open by a tool out of reach is no longer waited for) and waits up to
// timeout for them to finish; false when some had not by then. The end of the process does so
// for every thread of the process's own (base::EndProcessThreads, which this calls).
inline constexpr base::Duration endWindDownsTimeout = std::chrono::seconds(5);
bool EndWindDowns(base::Duration timeout = endWindDownsTimeout);

// The exact request line, newline included.
inline constexpr std::string_view kInitializeRequest =
    "{\"request\":{\"subtype\":\"initialize\"},\"request_id\":\"velmora_list_models\","
    "\"type\":\"control_request\"}\n";

// What one output line answers: models, or an error. Exactly one is set.
struct controlAnswer {
  std::vector<Model> models;
  base::Error err;
};

// The answer carried by one line of standard output, or nullopt when the line is not the
// control response to our request.
std::optional<controlAnswer> parseLine(std::string_view line);

// Keeps the first limit bytes written to it and drops the rest; a write never fails, so copying
// the child's standard error never stops.
class cappedBuffer : public sys::BoundedBuffer {
 public:
  explicit cappedBuffer(size_t limit) : sys::BoundedBuffer(limit, Keep::kFirst) {}
};

inline constexpr size_t maxStderrBytes = 4096;

}  // namespace brenlow::claudecli
