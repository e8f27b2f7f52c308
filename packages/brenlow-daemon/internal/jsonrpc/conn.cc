#include "internal/jsonrpc/conn.h"

#include <unistd.h>

#include <utility>
#include <vector>

namespace brenlow::jsonrpc {

namespace {

using base::Error;
using json::Value;

// Marks the failure that the end of reading puts in a waiting request's slot, so that a request
// that was already waiting reports the end with its own method's name.
const Error kFailedPending = base::New("request failed: reading ended");

}  // namespace

Reply MethodNotFound(std::string_view method) {
  return Reply::Error(kMethodNotFound, "method not found: " + std::string(method));
}

bool IsPipeError(const Error& err) {
  return base::As<sys::PipeError>(err) != nullptr || (err && err.Message().starts_with("pipe: "));
}

Conn::Conn(Options opts) : opts_(std::move(opts)) {}

base::Result<std::unique_ptr<Conn>> Conn::Start(sys::Command cmd, const base::Context& ctx,
                                                Options opts) {
  std::unique_ptr<Conn> c(new Conn(std::move(opts)));
  cmd.stdin_mode = sys::Stdio::Pipe;
  cmd.stdout_mode = sys::Stdio::Pipe;
  cmd.stderr_mode = c->opts_.stderr_sink ? sys::Stdio::Pipe : sys::Stdio::Inherit;
  cmd.new_process_group = true;

  Conn* self = c.get();
  sys::ChildOptions child_opts{
      // A child that has exited answers nothing more: once what it wrote has been read, a
      // process it left behind holding the output open must not keep the waiting requests
      // waiting.
      .wait_delay = c->opts_.output_grace,
      .read_all_written = true,
      .stderr_sink = [self](std::string_view chunk) { self->opts_.stderr_sink(chunk); },
      .stderr_own_stop = true,
  };
  auto started = sys::Child::Start(cmd, &ctx, std::move(child_opts));
  if (!started.ok()) return {nullptr, started.err};
  c->child_ = std::move(started.value);
  c->pid_ = c->child_->pid();

  c->Touch();
  c->child_->StartReader(
      [self](int fd, const sys::StopSignal* stop) { return self->ReadLoop(fd, stop); });
  return {std::move(c), {}};
}

Conn::~Conn() { Close(); }

pid_t Conn::pid() const { return pid_; }

void Conn::Touch() {
  last_seen_.store(base::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

base::Clock::time_point Conn::LastSeen() const {
  return base::Clock::time_point(base::Clock::duration(last_seen_.load(std::memory_order_relaxed)));
}

Error Conn::ExitError(std::string_view what) const {
  Error err = opts_.exit_error ? opts_.exit_error(what) : base::New("agent process exited");
  if (exited_with_output_open_.empty()) return err;
  return base::New(err.Message() + ": " + exited_with_output_open_);
}

Error Conn::WriteJSON(const Value& v) { return WriteJSON(base::Context::Background(), v); }

Error Conn::WriteJSON(const base::Context& ctx, const Value& v) {
  // A value that cannot be written as JSON is refused before anything reaches the child.
  auto encoded = json::EncodeChecked(v);
  if (!encoded.ok()) return encoded.err;
  std::string line = std::move(encoded.value);
  line.push_back('\n');
  return child_->input().Write(ctx, line);
}

void Conn::Notify(const base::Context& ctx, const std::string& method, Value params) {
  (void)WriteJSON(
      ctx, Value::Map({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}));
}

base::Result<std::string> Conn::Request(const base::Context& ctx, const std::string& method,
                                        Value params) {
  const int64_t id = NextID();
  auto slot = std::make_shared<base::Slot<base::Result<std::string>>>();
  {
    std::lock_guard<std::mutex> lock(pend_mu_);
    pending_[id] = slot;
  }
  auto remove = [&] {
    std::lock_guard<std::mutex> lock(pend_mu_);
    pending_.erase(id);
  };

  Value msg =
      opts_.map_requests
          ? Value::Map(
                {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}})
          : Value::Record({{"jsonrpc", "2.0"},
                           {"id", id},
                           {"method", method},
                           {"params", std::move(params)}});
  if (Error err = WriteJSON(ctx, msg)) {
    remove();
    return {{}, err};
  }

  // A reply read before the end of the output wins over the end: the reader delivers it before
  // it raises gone, and the slot comes first here. The end of the context comes before the end
  // of the output, because it causes it: the child is killed when the context ends, and a
  // cancelled call must report the cancellation even when the reader saw the child die first.
  const int which = base::WaitAny({&slot->Ready(), &ctx.DoneEvent(), &gone_});
  remove();
  switch (which) {
    case 0: {
      auto r = slot->Take();
      if (r.err == kFailedPending) {
        if (Error err = ctx.Err()) return {{}, err};
        return {{}, ExitError(method)};
      }
      return r;
    }
    case 1:
      return {{}, ctx.Err()};
    default:
      return {{}, ExitError(method)};
  }
}

Error Conn::ReadLoop(int fd, const sys::StopSignal* stop) {
  // Reading ends at the end of the output, a read error, a line too long or the stop; none of
  // them is reported, except how the child ended when the stop came after its exit.
  Error err = sys::SplitLines(
      fd, stop,
      [this](std::string_view line) {
        Touch();
        if (!line.empty()) HandleLine(line);
        return true;
      },
      opts_.initial_buffer, opts_.max_buffer);
  if (err == sys::ErrStopped && child_->Exited().IsSet()) {
    Error exit = child_->Wait();
    exited_with_output_open_ = exit ? exit.Message() : "exit status 0";
  }
  child_->ErrorOutputDone().WaitFor(opts_.stderr_settle);
  gone_.Set();
  FailPending();
  return err;
}

void Conn::HandleLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed.ok() || !parsed.value.IsObject()) return;
  const Value& msg = parsed.value;
  // Which of the four members are present (exact names), in one pass over the members.
  bool has_id = false, has_method = false, has_result = false, has_error = false;
  for (const json::Member& m : *msg.GetMembers()) {
    const std::string_view key = m.first;
    if (key == "id") {
      has_id = true;
    } else if (key == "method") {
      has_method = true;
    } else if (key == "result") {
      has_result = true;
    } else if (key == "error") {
      has_error = true;
    }
  }
  if (has_id && has_method && !has_result && !has_error) {
    HandleRequest(msg);
  } else if (has_id && (has_result || has_error)) {
    HandleResponse(msg);
  } else if (has_method) {
    if (opts_.on_notification) opts_.on_notification(msg);
  }
}

void Conn::HandleResponse(const Value& msg) {
  const Value* idv = msg.Get("id");
  int64_t id = 0;
  if (!idv->IsNull()) {
    auto v = idv->GetInt64();
    if (!v) return;
    id = *v;
  }
  std::shared_ptr<base::Slot<base::Result<std::string>>> slot;
  {
    std::lock_guard<std::mutex> lock(pend_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  if (const Value* e = msg.Get("error")) {
    slot->Put({{}, base::Errorf("rpc error: {}", e->raw())});
  } else {
    slot->Put({std::string(msg.Get("result")->raw()), {}});
  }
}

void Conn::HandleRequest(const Value& msg) {
  std::string method;
  if (const auto m = msg.Get("method")->GetString()) method = *m;
  Reply r = opts_.on_request ? opts_.on_request(method, msg) : MethodNotFound(method);
  // Built by moving: the echoed id may be nested as deep as the parser allows.
  std::vector<json::MemberInit> out;
  out.reserve(3);
  if (r.is_error) {
    out.emplace_back("error", Value::Map({{"code", r.code}, {"message", std::move(r.message)}}));
  }
  out.emplace_back("id", Value::Raw(std::string(msg.Get("id")->raw())));
  out.emplace_back("jsonrpc", "2.0");
  if (!r.is_error) out.emplace_back("result", std::move(r.result));
  (void)WriteJSON(Value::Map(std::move(out)));
}

void Conn::FailPending() {
  std::map<int64_t, std::shared_ptr<base::Slot<base::Result<std::string>>>> taken;
  {
    std::lock_guard<std::mutex> lock(pend_mu_);
    taken.swap(pending_);
  }
  for (auto& [id, slot] : taken) slot->Put({{}, kFailedPending});
}

void Conn::Close() {
  std::lock_guard<std::mutex> close_lock(close_mu_);
  if (closed_ || !child_) return;
  closed_ = true;
  child_->WindDown(opts_.drain_grace);
}

}  // namespace brenlow::jsonrpc
