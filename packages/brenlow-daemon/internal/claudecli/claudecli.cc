#include "internal/claudecli/claudecli.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"

namespace brenlow::claudecli {

namespace json = base::json;

namespace {

constexpr std::string_view kRequestID = "velmora_list_models";

const std::vector<std::string> listArgs = {
    "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};

// Everything one query shares between the caller, the reader, the standard-error copier and the
// wind-down thread. It lives until the last of them lets go.
struct call {
  explicit call(std::unique_ptr<sys::Process> p) : proc(std::move(p)) {}

  std::unique_ptr<sys::Process> proc;
  sys::Fd stdin_fd;
  cappedBuffer stderr_buf{maxStderrBytes};
  base::Slot<controlAnswer> answer;
  base::Event readerDone;
  base::Event stderrDone;
  // The reader stopped before the end of the output (read error, over-long line): written
  // before readerDone is set.
  bool reader_stopped_early = false;
  std::thread reader, stderr_copier;
};

// Reads every byte left and throws it away, so that the program never blocks on a full pipe.
void drain(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void readResponses(sys::Fd out, call& c) {
  sys::LineReader lines(out.get());
  while (auto line = lines.Next()) {
    if (auto ans = parseLine(*line)) {
      c.answer.Put(std::move(*ans));
      // Lines after the answer are not looked at, so they are read as plain bytes: a long line
      // there cannot stop the reading.
      drain(out.get());
      c.readerDone.Set();
      return;
    }
  }
  c.reader_stopped_early = static_cast<bool>(lines.err());
  c.readerDone.Set();
}

void copyStderr(sys::Fd err, call& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err.get(), buf, sizeof buf);
    if (n > 0) {
      c.stderr_buf.Write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  c.stderrDone.Set();
}

// The wind-down: end of input asks the program to finish; a program whose output has not ended
// within the grace is killed. Runs detached; the caller never waits for it.
void reap(std::shared_ptr<call> c, base::Duration grace, std::function<void()> on_reaped) {
  c->stdin_fd.Close();
  if (!c->readerDone.WaitFor(grace)) {
    c->proc->Kill();
    c->readerDone.WaitFor(grace);
  } else if (c->reader_stopped_early) {
    // Nobody reads the output any more; a program still writing would block for ever.
    c->proc->Kill();
  }
  (void)c->proc->Wait();
  if (c->reader.joinable()) c->reader.join();
  if (c->stderr_copier.joinable()) c->stderr_copier.join();
  if (on_reaped) on_reaped();
}

bool decodeModel(const json::Value& v, Model& m) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  return json::DecodeString(v.Field("value"), m.Value) &&
         json::DecodeString(v.Field("displayName"), m.DisplayName) &&
         json::DecodeString(v.Field("description"), m.Description) &&
         json::DecodeString(v.Field("resolvedModel"), m.ResolvedModel);
}

// An absent member or null counts as absent; any other non-object fails the decoding.
bool objectOrAbsent(const json::Value* v, const json::Value*& out) {
  out = nullptr;
  if (v == nullptr || v->IsNull()) return true;
  if (!v->IsObject()) return false;
  out = v;
  return true;
}

}  // namespace

size_t cappedBuffer::Write(std::string_view p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (buf_.size() < limit_) buf_.append(p.substr(0, limit_ - buf_.size()));
  return p.size();
}

std::string cappedBuffer::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

std::optional<controlAnswer> parseLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed.ok()) return std::nullopt;
  const json::Value& top = parsed.value;
  if (!top.IsObject()) return std::nullopt;

  // Decode the whole shape first: a member of the wrong type anywhere spoils the line.
  std::string type, subtype, request_id, error_text;
  std::vector<Model> models;
  const json::Value *resp = nullptr, *inner = nullptr;
  if (!json::DecodeString(top.Field("type"), type)) return std::nullopt;
  if (!objectOrAbsent(top.Field("response"), resp)) return std::nullopt;
  if (resp != nullptr) {
    if (!json::DecodeString(resp->Field("subtype"), subtype) ||
        !json::DecodeString(resp->Field("request_id"), request_id) ||
        !json::DecodeString(resp->Field("error"), error_text) ||
        !objectOrAbsent(resp->Field("response"), inner)) {
      return std::nullopt;
    }
  }
  if (inner != nullptr) {
    const json::Value* list = inner->Field("models");
    if (list != nullptr && !list->IsNull()) {
      const auto* items = list->GetArray();
      if (items == nullptr) return std::nullopt;
      for (const auto& item : *items) {
        Model m;
        if (!decodeModel(item, m)) return std::nullopt;
        models.push_back(std::move(m));
      }
    }
  }

  if (type != "control_response" || request_id != kRequestID) return std::nullopt;
  controlAnswer ans;
  if (subtype == "success") {
    if (models.empty()) {
      ans.err = base::New("initialize response carries no models");
    } else {
      ans.models = std::move(models);
    }
  } else {
    ans.err = base::New(!error_text.empty() ? error_text : "control_response subtype " + subtype);
  }
  return ans;
}

base::Result<std::vector<Model>> ListModels(const base::Context& ctx, const std::string& bin) {
  return ListModels(ctx, bin, ListOptions{});
}

base::Result<std::vector<Model>> ListModels(const base::Context& parent, const std::string& bin,
                                            const ListOptions& opts) {
  base::Result<std::vector<Model>> res;
  auto [ctx, cancel] = base::WithTimeout(parent, opts.list_timeout);
  struct CancelOnReturn {
    base::CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};

  sys::Command cmd;
  cmd.path = bin;
  cmd.args = listArgs;
  cmd.stdin_mode = sys::Stdio::Pipe;
  cmd.stdout_mode = sys::Stdio::Pipe;
  cmd.stderr_mode = sys::Stdio::Pipe;
  cmd.new_process_group = true;
  // Not bound to any context: neither the caller's cancellation nor the limit kills the child;
  // the wind-down does.
  auto started = sys::Start(cmd);
  if (!started.ok()) {
    res.err = base::Wrap(fmt::format("claude {}: start", bin), started.err);
    return res;
  }

  auto c = std::make_shared<call>(std::move(started.value));
  c->stdin_fd = std::move(c->proc->stdin_pipe);
  c->stderr_copier = std::thread(copyStderr, std::move(c->proc->stderr_pipe), std::ref(*c));
  c->reader = std::thread(readResponses, std::move(c->proc->stdout_pipe), std::ref(*c));
  struct ReapOnReturn {
    std::shared_ptr<call> c;
    const ListOptions& opts;
    ~ReapOnReturn() { std::thread(reap, std::move(c), opts.exit_grace, opts.on_reaped).detach(); }
  } reap_on_return{c, opts};

  if (auto err = sys::WriteAll(c->stdin_fd.get(), kInitializeRequest)) {
    res.err = base::Wrap(fmt::format("claude {}: write initialize", bin), err);
    return res;
  }

  int which = base::WaitAny({&c->answer.Ready(), &c->readerDone, &ctx.DoneEvent()});
  if (which == 2) {
    res.err = base::Wrap(fmt::format("claude {}: initialize", bin), ctx.Err());
    return res;
  }
  if (which == 1 && !c->answer.Ready().IsSet()) {
    // The program's last words on standard error explain the silence; let the copier catch up.
    base::WaitAny({&c->stderrDone, &ctx.DoneEvent()});
    std::string why = base::TrimSpace(c->stderr_buf.String());
    res.err = base::Errorf("claude {}: exited without answering initialize: {}", bin,
                           why.empty() ? "no output" : why);
    return res;
  }
  controlAnswer ans = c->answer.Take();
  if (ans.err) {
    res.err = base::Wrap(fmt::format("claude {}: initialize", bin), ans.err);
    return res;
  }
  res.value = std::move(ans.models);
  return res;
}

}  // namespace brenlow::claudecli
