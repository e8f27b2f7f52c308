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

void Stop(const sys::PipeEnds& p) {
  if (p.write.valid()) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(p.write.get(), &b, 1);
  }
}

}  // namespace

Reply MethodNotFound(std::string_view method) {
  return Reply::Error(kMethodNotFound, "method not found: " + std::string(method));
}

bool IsPipeError(const Error& err) { return err && err.Message().rfind("pipe: ", 0) == 0; }

Conn::Conn(Options opts) : opts_(std::move(opts)) {}

base::Result<std::unique_ptr<Conn>> Conn::Start(sys::Command cmd, const base::Context& ctx,
                                                Options opts) {
  std::unique_ptr<Conn> c(new Conn(std::move(opts)));
  cmd.stdin_mode = sys::Stdio::Pipe;
  cmd.stdout_mode = sys::Stdio::Pipe;
  cmd.stderr_mode = c->opts_.stderr_sink ? sys::Stdio::Pipe : sys::Stdio::Inherit;
  cmd.new_process_group = true;

  auto stop = sys::Pipe();
  if (!stop.ok()) return {nullptr, stop.err};
  c->stop_reader_ = std::move(stop.value);
  if (c->opts_.stderr_sink) {
    auto stop2 = sys::Pipe();
    if (!stop2.ok()) return {nullptr, stop2.err};
    c->stop_stderr_ = std::move(stop2.value);
  }

  auto started = sys::Start(cmd, &ctx);
  if (!started.ok()) return {nullptr, started.err};
  c->proc_ = std::move(started.value);
  c->stdin_ = std::move(c->proc_->stdin_pipe);
  c->stdout_ = std::move(c->proc_->stdout_pipe);
  c->stderr_ = std::move(c->proc_->stderr_pipe);

  c->Touch();
  Conn* self = c.get();
  if (c->stderr_.valid()) {
    c->stderr_copier_ = std::thread([self] { self->CopyStderr(); });
  } else {
    c->stderr_done_.Set();
  }
  c->reader_ = std::thread([self] { self->ReadLoop(); });
  return {std::move(c), {}};
}

Conn::~Conn() { Close(); }

pid_t Conn::pid() const { return proc_ ? proc_->pid() : -1; }

void Conn::Touch() {
  last_seen_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count(),
                   std::memory_order_relaxed);
}

std::chrono::system_clock::time_point Conn::LastSeen() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(last_seen_.load(std::memory_order_relaxed))));
}

Error Conn::ExitError(std::string_view what) const {
  return opts_.exit_error ? opts_.exit_error(what) : base::New("agent process exited");
}

Error Conn::WriteJSON(const Value& v) {
  // A value that cannot be written as JSON is refused before anything reaches the child.
  auto encoded = json::EncodeChecked(v);
  if (!encoded.ok()) return encoded.err;
  std::string line = std::move(encoded.value);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(write_mu_);
  if (!stdin_.valid()) return base::New("write |1: file already closed");
  return sys::WriteAll(stdin_.get(), line);
}

void Conn::Notify(const std::string& method, Value params) {
  (void)WriteJSON(
      Value::Map({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}));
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
  if (Error err = WriteJSON(msg)) {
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

void Conn::ReadLoop() {
  sys::LineReader reader(stdout_.get(), opts_.initial_buffer, opts_.max_buffer,
                         stop_reader_.read.get());
  while (auto line = reader.Next()) {
    Touch();
    if (line->empty()) continue;
    HandleLine(*line);
  }
  stderr_done_.WaitFor(opts_.stderr_settle);
  gone_.Set();
  FailPending();
  reader_done_.Set();
}

void Conn::CopyStderr() {
  std::string buf(4096, '\0');
  for (;;) {
    if (!sys::WaitReadable(stderr_.get(), stop_stderr_.read.get())) break;
    ssize_t n = ::read(stderr_.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    opts_.stderr_sink(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  stderr_done_.Set();
}

void Conn::HandleLine(const std::string& line) {
  auto parsed = json::Parse(line);
  if (!parsed.ok() || !parsed.value.IsObject()) return;
  const Value& msg = parsed.value;
  const bool has_id = msg.Get("id") != nullptr;
  const bool has_method = msg.Get("method") != nullptr;
  const bool has_result = msg.Get("result") != nullptr;
  const bool has_error = msg.Get("error") != nullptr;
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
    slot->Put({msg.Get("result")->raw(), {}});
  }
}

void Conn::HandleRequest(const Value& msg) {
  std::string method;
  if (const std::string* m = msg.Get("method")->GetString()) method = *m;
  Reply r = opts_.on_request ? opts_.on_request(method, msg) : MethodNotFound(method);
  Value id = Value::Raw(msg.Get("id")->raw());
  Value out =
      r.is_error
          ? Value::Map({{"error", Value::Map({{"code", r.code}, {"message", r.message}})},
                        {"id", std::move(id)},
                        {"jsonrpc", "2.0"}})
          : Value::Map(
                {{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(r.result)}});
  (void)WriteJSON(out);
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
  if (closed_ || !proc_) return;
  closed_ = true;
  const auto grace = opts_.drain_grace;

  // A write blocked on a child that no longer reads holds the write lock; killing the child
  // after the grace breaks the pipe and frees it.
  {
    base::Timer killer = base::AfterFunc(grace, [this] { proc_->Kill(); });
    std::lock_guard<std::mutex> lock(write_mu_);
    killer.Stop();
    stdin_.Close();
  }

  if (!reader_done_.WaitFor(grace)) {
    proc_->Kill();
    // The kill reaches the child's whole group; a process that left the group may still hold
    // the output open, so the reader is told to stop rather than waited for without end.
    if (!reader_done_.WaitFor(grace)) Stop(stop_reader_);
  }
  reader_.join();

  // The output may have ended while the child lives on; do not wait for it without end.
  if (!proc_->WaitFor(grace)) {
    proc_->Kill();
    (void)proc_->Wait();  // reaps the killed child; its status does not matter
  }
  if (stderr_copier_.joinable()) {
    if (!stderr_done_.WaitFor(grace)) Stop(stop_stderr_);
    stderr_copier_.join();
  }
  stdout_.Close();
  stderr_.Close();
}

}  // namespace brenlow::jsonrpc
