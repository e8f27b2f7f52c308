/*
 * Runs the client's side of the exchange with one agent process. openSession starts the agent
 * through jsonrpc::Conn and sends initialize, the initialized notification and session/new under
 * one opening deadline. It returns a liveSession holding the connection, the session id and the
 * raw session/new result. runPrompt and listModels build on it, and every way out after a
 * successful start calls done(). Agent requests go to handleAgentRequest; notifications go to
 * handleNotification, which appends chunk text to the shared session under collectMu and passes
 * each piece to the callback.
 */
#include "internal/acp/session.h"

#include "internal/base/text.h"
#include "internal/sys/process.h"

namespace brenlow::acp {

namespace json = base::json;
using base::Error;
using json::Value;

namespace {

const Value* member(const Value& obj, std::string_view name) {
  return obj.IsObject() ? obj.Field(name) : nullptr;
}

jsonrpc::Reply handleAgentRequest(const std::string& method, const Value& msg) {
  if (method == "session/request_permission") {
    const Value* params = msg.Get("params");
    // The params go over as raw text, and pickAllowOnce parses them again on its own.
    std::string id = pickAllowOnce(params ? params->raw() : std::string_view());
    if (id.empty()) {
      // With no acceptable option the agent gets an internal-error reply, and the call itself goes
      // on.
      return jsonrpc::Reply::Error(jsonrpc::kInternalError,
                                   "no allow_once permission option offered");
    }
    return jsonrpc::Reply::Result(
        Value::Map({{"outcome", Value::Map({{"optionId", id}, {"outcome", "selected"}})}}));
  }
  // The client announces no capabilities, so file-system and terminal requests are refused too.
  return jsonrpc::MethodNotFound(method);
}

void handleNotification(session& s, const Value& msg) {
  const Value* method = msg.Get("method");
  // Notifications other than session/update are ignored.
  if (method == nullptr || method->GetString() != "session/update") {
    return;
  }
  const Value* params = msg.Get("params");
  if (params == nullptr || !params->IsObject()) return;
  const Value* update = nullptr;
  const Value* content = nullptr;
  // Read in place: the piece goes to the collected answer straight from the parsed line.
  std::string_view kind, type, text;
  // A decode that fails means a wrong-typed member, which drops the whole update. An absent member
  // leaves its pointer null or its view empty, and the checks below then pass the update over.
  if (!json::DecodeObject(params->Field("update"), update)) return;
  if (update != nullptr) {
    if (!json::DecodeString(update->Field("sessionUpdate"), kind)) return;
    if (!json::DecodeObject(update->Field("content"), content)) return;
    if (content != nullptr && (!json::DecodeString(content->Field("type"), type) ||
                               !json::DecodeString(content->Field("text"), text))) {
      return;
    }
  }
  // Any chunk that carries text counts, whatever its content type says.
  if (kind != "agent_message_chunk" || text.empty()) {
    return;
  }
  {
    // The lock is needed because this reader thread appends while runPrompt moves the answer out
    // on the caller's thread. The callback is called after the lock is released.
    std::lock_guard<std::mutex> lock(s.collectMu);
    s.collected += text;
  }
  if (s.onDelta) {
    // The piece as the callback takes it, in a buffer that this reader thread reuses.
    thread_local std::string piece;
    piece.assign(text);
    s.onDelta(piece);
  }
}

}  // namespace

// The first pass matches by kind, the second by exact id. The DecodeString results are ignored, so
// a wrong-typed member only leaves that one field empty: {"optionId":7,"kind":"allow_once"} has no
// id and is passed over.
std::string pickAllowOnce(std::string_view rawParams) {
  if (rawParams.empty()) return "";
  auto parsed = json::Parse(rawParams);
  if (!parsed.ok()) return "";
  const Value* options = member(parsed.value, "options");
  if (options == nullptr || !options->IsArray()) return "";
  struct option {
    std::string id, kind;
  };
  std::vector<option> opts;
  for (const Value& o : *options->GetArray()) {
    option op;
    if (o.IsObject()) {
      json::DecodeString(o.Field("optionId"), op.id);
      json::DecodeString(o.Field("kind"), op.kind);
    }
    opts.push_back(std::move(op));
  }
  for (const option& o : opts) {
    if (!o.id.empty() && base::EqualFold(base::TrimSpace(o.kind), "allow_once")) return o.id;
  }
  for (const option& o : opts) {
    if (o.id == "allow_once") return o.id;
  }
  return "";
}

// An id that is numeric, null or absent decodes to empty, and so does a result that is not an
// object; an empty string stays empty. The caller treats all of these as missing.
std::string extractSessionID(std::string_view rawResult) {
  auto parsed = json::Parse(rawResult);
  if (!parsed.ok() || !parsed.value.IsObject()) return "";
  std::string id;
  if (!json::DecodeString(parsed.value.Field("sessionId"), id)) return "";
  return id;
}

base::Result<std::unique_ptr<liveSession>> openSession(const Client& c, const base::Context& ctx,
                                                       const StreamFunc& onDelta,
                                                       const Limits& limits) {
  if (c.Bin.empty()) return {nullptr, base::New("acp: empty binary")};

  // The opening limit counts from here, so a slow start of the child counts against it.
  auto [openCtx, cancelOpen] = base::WithTimeout(ctx, limits.openSessionTimeout);

  // The session is shared because the notification handler keeps its own copy of the pointer and
  // runs on the reader thread.
  auto sess = std::make_shared<session>();
  sess->onDelta = onDelta;

  sys::Command cmd;
  cmd.path = c.Bin;
  cmd.args = c.Args;
  cmd.dir = c.Cwd;
  cmd.env = c.Env;

  jsonrpc::Options opts;
  opts.map_requests = false;
  opts.on_request = handleAgentRequest;
  opts.on_notification = [sess](const Value& msg) { handleNotification(*sess, msg); };
  // Every exit of the agent reads as this one error.
  opts.exit_error = [](std::string_view) { return base::New("agent process exited"); };
  opts.drain_grace = limits.readerDrainGrace;
  opts.output_grace = limits.outputGrace;

  // The child is bound to the caller's context, not to the opening one.
  auto started = jsonrpc::Conn::Start(std::move(cmd), ctx, std::move(opts));
  if (!started.ok()) {
    // Pipe errors are returned as they are; every other start error is prefixed with "acp: start"
    // and the binary.
    if (jsonrpc::IsPipeError(started.err)) return {nullptr, started.err};
    return {nullptr, base::Wrap("acp: start " + c.Bin, started.err)};
  }

  auto live = std::make_unique<liveSession>();
  live->conn = std::move(started.value);
  live->sess = sess;

  auto init = live->conn->Request(
      openCtx, "initialize",
      Value::Map({{"clientCapabilities", Value::Map()},
                  {"clientInfo", Value::Map({{"name", "velmora-brenlow"}, {"version", "0.1.0"}})},
                  {"protocolVersion", 1}}));
  if (!init.ok()) {
    live->done();
    return {nullptr, base::Wrap("acp initialize", init.err)};
  }

  // The result of the notification is not checked.
  live->conn->Notify(openCtx, "notifications/initialized", Value::Map());

  auto created = live->conn->Request(openCtx, "session/new",
                                     Value::Map({{"cwd", c.Cwd.empty() ? std::string(".") : c.Cwd},
                                                 {"mcpServers", Value::Array()}}));
  if (!created.ok()) {
    live->done();
    return {nullptr, base::Wrap("acp session/new", created.err)};
  }
  live->sessionID = extractSessionID(created.value);
  if (live->sessionID.empty()) {
    live->done();
    return {nullptr, base::New("acp session/new: missing sessionId")};
  }
  // The raw result is kept only for listModels, which reads the model menu from it.
  live->newResult = std::move(created.value);
  return {std::move(live), {}};
}

base::Result<std::string> runPrompt(const Client& c, const base::Context& ctx,
                                    const std::string& prompt, const std::string& model,
                                    const StreamFunc& onDelta, const Limits& limits) {
  auto opened = openSession(c, ctx, onDelta, limits);
  if (!opened.ok()) return {"", opened.err};
  liveSession& live = *opened.value;

  // set_config_option and the prompt run under the caller's context, so the opening limit does not
  // cover them.
  if (!model.empty()) {
    auto set = live.conn->Request(
        ctx, "session/set_config_option",
        Value::Map({{"configId", "model"}, {"sessionId", live.sessionID}, {"value", model}}));
    if (!set.ok()) {
      live.done();
      return {"", base::Wrap("acp session/set_config_option", set.err)};
    }
  }

  auto prompted = live.conn->Request(
      ctx, "session/prompt",
      Value::Map({{"prompt", Value::Array({Value::Map({{"text", prompt}, {"type", "text"}})})},
                  {"sessionId", live.sessionID}}));
  if (!prompted.ok()) {
    live.done();
    return {"", base::Wrap("acp session/prompt", prompted.err)};
  }

  // Moved out, not copied: a chunk that still comes before the shutdown is not part of the
  // answer either way.
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(live.sess->collectMu);
    answer = std::move(live.sess->collected);
  }
  live.done();
  return {std::move(answer), {}};
}

base::Result<ModelsResult> listModels(const Client& c, const base::Context& ctx,
                                      const Limits& limits) {
  auto opened = openSession(c, ctx, nullptr, limits);
  if (!opened.ok()) return {{}, opened.err};
  ModelsResult menu = ParseModelConfig(opened.value->newResult);
  opened.value->done();
  return {std::move(menu), {}};
}

base::Result<std::string> Client::RunPrompt(const base::Context& ctx, const std::string& prompt,
                                            const std::string& model,
                                            const StreamFunc& onDelta) const {
  // The public methods use the default Limits: a 15 second opening limit and 5 second graces.
  return runPrompt(*this, ctx, prompt, model, onDelta, Limits{});
}

base::Result<ModelsResult> Client::ListModels(const base::Context& ctx) const {
  return listModels(*this, ctx, Limits{});
}

}  // namespace brenlow::acp
