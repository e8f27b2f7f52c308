/*
 * Runs one app-server child over JSON-RPC and tracks a single turn at a time. start gives the
 * jsonrpc layer its callbacks. Server requests go to handleServerRequest, and notifications go to
 * handleNotification on the reader thread. The child's error output passes through a tailWriter
 * that keeps its last stderrTailBytes, and exit errors quote the last line of that tail. runTurn,
 * on the caller's thread, and finishTurn, on the reader's, share turnID_, deltas_ and turnDone_
 * under turnMu_: runTurn arms a slot and finishTurn fills it once. Calls go start, then request or
 * startThread, then runTurn, then close.
 */
#include "internal/appserver/conn.h"

#include <unistd.h>

#include "internal/base/text.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"

namespace brenlow::appserver {

namespace json = base::json;
using base::Error;
using json::Value;

namespace {

// A missing or non-object input gives nullptr rather than failing, so lookups can chain, as in
// field(field(params, "turn"), "status").
const Value* field(const Value* obj, std::string_view name) {
  return obj != nullptr && obj->IsObject() ? obj->Field(name) : nullptr;
}

// Null, absent and non-string values all read as the empty string.
std::string stringOr(const Value* v) {
  const auto s = v != nullptr ? v->GetString() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

// Reads raw as {"<outer>": {"id": text}} with a record's rules: null or absent members are
// empty, a member of another type is an error naming where it was found.
base::Result<std::string> decodeNestedID(std::string_view raw, std::string_view outer) {
  auto parsed = json::Parse(raw);
  if (!parsed.ok()) return {"", parsed.err};
  const Value& root = parsed.value;
  if (root.IsNull()) return {"", {}};
  if (!root.IsObject()) {
    return {"", json::UnmarshalError(json::KindName(root), "value of type object")};
  }
  const Value* o = nullptr;
  if (!json::DecodeObject(root.Field(outer), o)) {
    return {"", json::UnmarshalError(json::KindName(*root.Field(outer)),
                                     fmt::format("field {} of type object", outer))};
  }
  if (o == nullptr) return {"", {}};
  std::string id;
  if (auto bad = json::DecodeTextFields(*o, {{"id", &id}})) {
    return {"", json::UnmarshalError(json::KindName(*bad.value),
                                     fmt::format("field {}.{} of type string", outer, bad.name))};
  }
  return {id, {}};
}

void writeStderr(std::string_view p) { (void)sys::WriteAll(STDERR_FILENO, p); }

}  // namespace

size_t tailWriter::Write(std::string_view p) {
  // The tail is updated before the bytes are forwarded, and every call reports the full length, so
  // writers never see a short write.
  tail_.Write(p);
  if (out_) out_(p);
  return p.size();
}

// Example: "a\n  b  \n\n" trims to "a\n  b" and splits into "a" and "  b"; the last non-blank
// piece then yields "b". A 400-byte last line becomes its first 300 bytes plus the ellipsis.
std::string lastLine(std::string_view text) {
  std::vector<std::string> pieces = base::Split(base::TrimSpace(text), "\n");
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string line = base::TrimSpace(*it);
    if (line.empty()) continue;
    if (line.size() > 300) line = line.substr(0, 300) + "\u2026";
    return line;
  }
  return "";
}

// client_ is kept by reference, so the Client must outlive the conn; onDelta is copied into a
// const member. A null errOut sends the child's error output to the daemon's standard error.
conn::conn(const Client& c, const StreamFunc& onDelta, std::function<void(std::string_view)> errOut)
    : client_(c),
      stderr_(stderrTailBytes, errOut ? std::move(errOut) : writeStderr),
      autoApprove_(c.AutoApprove),
      onDelta_(onDelta) {}

conn::~conn() { close(); }

Error conn::start(const base::Context& ctx, const Limits& limits) {
  sys::Command cmd;
  cmd.path = client_.Bin;
  cmd.args = client_.Args;
  cmd.dir = client_.Cwd;
  cmd.env = client_.Env;

  jsonrpc::Options opts;
  opts.map_requests = true;
  opts.on_request = [this](const std::string& method, const Value&) {
    return handleServerRequest(method);
  };
  opts.on_notification = [this](const Value& msg) { handleNotification(msg); };
  opts.stderr_sink = [this](std::string_view chunk) { stderr_.Write(chunk); };
  opts.exit_error = [this](std::string_view what) { return exitError(what); };
  opts.drain_grace = limits.readerDrainGrace;
  opts.output_grace = limits.outputGrace;

  auto started = jsonrpc::Conn::Start(std::move(cmd), ctx, std::move(opts));
  if (!started.ok()) {
    if (jsonrpc::IsPipeError(started.err)) return started.err;
    return base::Wrap("codex app-server: start " + client_.Bin, started.err);
  }
  rpc_ = std::move(started.value);
  return {};
}

void conn::close() {
  // rpc_ stays null when start failed or never ran; close then does nothing, which lets the
  // destructor call it unconditionally.
  if (rpc_) rpc_->Close();
}

Error conn::exitError(std::string_view what) const {
  std::string line = lastLine(stderr_.Tail());
  // Example: a tail of "boom\n" with what set to "turn" gives an error ending in "exited during
  // turn: boom".
  if (line.empty()) return base::Errorf("codex app-server exited during {} without output", what);
  return base::Errorf("codex app-server exited during {}: {}", what, line);
}

std::string conn::collected() {
  std::lock_guard<std::mutex> lock(turnMu_);
  return deltas_;
}

base::Result<std::string> conn::request(const base::Context& ctx, const std::string& method,
                                        Value params) {
  return rpc_->Request(ctx, method, std::move(params));
}

base::Result<std::string> conn::startThread(const base::Context& ctx, const std::string& model,
                                            const Limits& limits) {
  // Optional members are left out when their setting is empty, while "ephemeral" is always sent as
  // true.
  std::vector<json::MemberInit> params;
  if (!client_.ApprovalPolicy.empty())
    params.emplace_back("approvalPolicy", client_.ApprovalPolicy);
  if (!client_.Cwd.empty()) params.emplace_back("cwd", client_.Cwd);
  params.emplace_back("ephemeral", true);
  if (!model.empty()) params.emplace_back("model", model);
  if (!client_.Sandbox.empty()) params.emplace_back("sandbox", client_.Sandbox);

  auto [tctx, cancel] = base::WithTimeout(ctx, limits.handshakeTimeout);
  auto r = request(tctx, "thread/start", Value::Map(std::move(params)));
  if (!r.ok()) return {"", base::Wrap("codex thread/start", r.err)};
  auto id = decodeNestedID(r.value, "thread");
  if (!id.ok()) return {"", base::Wrap("codex thread/start: decode result", id.err)};
  // A reply that decodes but names no thread is still a failure, since a turn cannot start without
  // an id.
  if (id.value.empty()) return {"", base::New("codex thread/start: missing thread id")};
  return id;
}

base::Result<std::string> conn::runTurn(const base::Context& ctx, const std::string& threadID,
                                        const std::string& prompt, const Limits& limits) {
  // Made before "turn/start" is written, so a completion that overtakes the reply is kept.
  auto done = std::make_shared<base::Slot<turnOutcome>>();
  {
    std::lock_guard<std::mutex> lock(turnMu_);
    // Clears the previous turn's id and deltas, so collected and interrupt see only this turn.
    turnID_.clear();
    deltas_.clear();
    turnDone_ = done;
  }

  auto r = request(
      ctx, "turn/start",
      Value::Map({{"input", Value::Array({Value::Map({{"text", prompt}, {"type", "text"}})})},
                  {"threadId", threadID}}));
  if (!r.ok()) return {"", base::Wrap("codex turn/start", r.err)};
  // A turn id that fails to decode or is empty is ignored rather than failing the turn; interrupt
  // then has nothing to name and sends nothing.
  if (auto id = decodeNestedID(r.value, "turn"); id.ok() && !id.value.empty()) {
    std::lock_guard<std::mutex> lock(turnMu_);
    turnID_ = id.value;
  }

  auto next_tick = base::Clock::now() + limits.turnTick;
  // Index 0 is the completion from finishTurn, 1 is the context's end and 2 is the child's output
  // closing; any other result means next_tick passed.
  for (;;) {
    // The context's end comes before the end of the output, which the kill of the child on the
    // context's end causes.
    switch (base::WaitAny({&done->Ready(), &ctx.DoneEvent(), &rpc_->Gone()}, next_tick)) {
      case 0: {
        turnOutcome o = done->Take();
        return {std::move(o.text), std::move(o.err)};
      }
      case 1:
        interrupt(threadID);
        return {collected(), ctx.Err()};
      case 2:
        return {collected(), rpc_->ExitError("turn")};
      default:
        // With a 30 s tick and a 10 min limit, silence is noticed between 10 min and 10 min 30 s
        // after the last output.
        if (base::Clock::now() - rpc_->LastSeen() > limits.turnIdleTimeout) {
          return {collected(), base::Errorf("codex turn produced no output for {}",
                                            base::FormatDuration(limits.turnIdleTimeout))};
        }
        next_tick += limits.turnTick;
    }
  }
}

void conn::interrupt(const std::string& threadID) {
  std::string turnID;
  {
    std::lock_guard<std::mutex> lock(turnMu_);
    turnID = turnID_;
  }
  // Before the turn/start reply supplies an id there is no turn to name, so nothing is sent.
  if (turnID.empty()) return;
  // No waiting entry: a reply, if one comes, finds no request and is dropped.
  (void)rpc_->WriteJSON(
      Value::Map({{"id", rpc_->NextID()},
                  {"jsonrpc", "2.0"},
                  {"method", "turn/interrupt"},
                  {"params", Value::Map({{"threadId", threadID}, {"turnId", turnID}})}}));
}

jsonrpc::Reply conn::handleServerRequest(const std::string& method) {
  using jsonrpc::Reply;
  // Two approval vocabularies are answered, both chosen by AutoApprove: the older methods take
  // approved or denied, and the item methods take accept or decline. Permission and user-input
  // requests get empty maps, and any other method gets method-not-found.
  auto decision = [](const char* word) { return Reply::Result(Value::Map({{"decision", word}})); };
  if (method == "execCommandApproval" || method == "applyPatchApproval") {
    return decision(autoApprove_ ? "approved" : "denied");
  }
  if (method == "item/commandExecution/requestApproval" ||
      method == "item/fileChange/requestApproval") {
    return decision(autoApprove_ ? "accept" : "decline");
  }
  if (method == "item/permissions/requestApproval") {
    return Reply::Result(Value::Map({{"permissions", Value::Map()}}));
  }
  if (method == "item/tool/requestUserInput") {
    return Reply::Result(Value::Map({{"answers", Value::Map()}}));
  }
  return jsonrpc::MethodNotFound(method);
}

void conn::handleNotification(const Value& msg) {
  const auto method = msg.Get("method")->GetString();
  if (!method) return;
  const Value* params = msg.Get("params");
  if (*method == "item/agentMessage/delta") {
    if (params == nullptr || !params->IsObject()) return;
    // Read in place: absent, null, another type or empty all carry nothing.
    const Value* v = params->Field("delta");
    const auto delta = v != nullptr ? v->GetString() : std::nullopt;
    if (!delta || delta->empty()) return;
    {
      std::lock_guard<std::mutex> lock(turnMu_);
      // Deltas are kept under the lock so that a turn ending by idle timeout, context end or child
      // exit can still return the text received so far.
      deltas_ += *delta;
    }
    if (onDelta_) {
      // The piece as the callback takes it, in a buffer that this reader thread reuses.
      thread_local std::string piece;
      piece.assign(*delta);
      onDelta_(piece);
    }
  } else if (*method == "turn/completed") {
    finishTurn(params);
  }
}

void conn::finishTurn(const Value* params) {
  const Value* turn = field(params, "turn");
  std::string status = stringOr(field(turn, "status"));
  const Value* errObj = field(turn, "error");
  const Value* items = field(turn, "items");

  std::string text;
  bool first = true;
  // Example: items with agentMessage "a", a tool item, agentMessage "" and agentMessage "b" give
  // "a\nb", since empty texts add no separator. With no such text, the streamed deltas are used
  // instead.
  if (items != nullptr && items->IsArray()) {
    for (const Value& item : *items->GetArray()) {
      if (stringOr(field(&item, "type")) != "agentMessage") continue;
      std::string t = stringOr(field(&item, "text"));
      if (t.empty()) continue;
      if (!first) text += "\n";
      text += t;
      first = false;
    }
  }
  if (text.empty()) text = collected();

  Error err;
  if (status == "failed") {
    std::string message;
    if (errObj != nullptr && errObj->IsObject()) message = stringOr(field(errObj, "message"));
    // A failed turn without a message uses the fixed default text as its message; any status other
    // than failed or interrupted gives no error.
    err = base::Errorf("codex turn failed: {}", message.empty() ? "codex turn failed" : message);
  } else if (status == "interrupted") {
    err = base::New("codex turn interrupted");
  }

  std::shared_ptr<base::Slot<turnOutcome>> q;
  {
    std::lock_guard<std::mutex> lock(turnMu_);
    // Swapping takes the slot and leaves turnDone_ empty, so only the first completion of an armed
    // turn is delivered and later ones are dropped.
    q.swap(turnDone_);
  }
  if (q) q->Put(turnOutcome{std::move(text), std::move(err)});
}

}  // namespace brenlow::appserver
