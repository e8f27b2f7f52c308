#include "internal/claudecli/claudecli.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"
#include "internal/sys/stream.h"

namespace brenlow::claudecli {

namespace json = base::json;

namespace {

constexpr std::string_view kRequestID = "velmora_list_models";

const std::vector<std::string> listArgs = {
    "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};

// Everything one query shares between the caller, the reader, the standard-error copier and the
// wind-down thread. It lives until the last of them lets go.
struct call {
  std::unique_ptr<sys::Process> proc;
  sys::ChildInput stdin_;
  // Stop the reader / the standard-error copier when a tool out of reach holds the stream open.
  sys::StopSignal stop_out, stop_err;
  cappedBuffer stderr_buf{maxStderrBytes};
  base::Slot<controlAnswer> answer;
  base::Event readerDone;
  // The reader stopped before the end of the output (read error, over-long line): written
  // before readerDone is set.
  bool reader_stopped_early = false;
  sys::StreamCopier stderr_copier;
  std::thread reader;
};

void readResponses(sys::Fd out, call& c) {
  bool answered = false;
  base::Error err = sys::SplitLines(out.get(), &c.stop_out, [&](std::string_view line) {
    auto ans = parseLine(line);
    if (!ans) return true;
    c.answer.Put(std::move(*ans));
    answered = true;
    return false;
  });
  // Lines after the answer are not looked at, so they are read as plain bytes: a long line there
  // cannot stop the reading, and the program never blocks on a full pipe.
  if (answered) err = sys::CopyStream(out.get(), &c.stop_out, nullptr);
  c.reader_stopped_early = err && err != sys::ErrStopped;
  c.readerDone.Set();
}

// The wind-downs still at work. A query never waits for its wind-down, but the process does
// before it ends: EndWindDowns cuts them short and waits until each has finished with the
// query's objects and threads, so that none is still at work while the process exits. The
// threads are detached; leaving this list is the last thing each does.
struct WindDowns {
  std::mutex mu;
  std::condition_variable cv;                      // a wind-down left the list
  std::set<std::shared_ptr<base::Event>> running;  // each one's hurry: no more graces
};
WindDowns& windDowns() {
  static auto* w = new WindDowns;  // never destroyed: wind-downs may run while the process ends
  return *w;
}

// The wind-down: end of input asks the program to finish; a program whose output has not ended
// within the grace is killed. Every wait is bounded: a program that closed its output but runs
// on is killed a grace later, and a stream that a tool out of reach of the kill holds open is
// given up a grace after the kill. Once hurried, no wait takes a grace any more.
void reap(std::shared_ptr<call> c, base::Duration grace, std::function<void()> on_reaped,
          const base::Event& hurry) {
  // True when e is set within the grace; false at once when hurried.
  auto settled = [&](const base::Event& e) {
    return base::WaitAny({&e, &hurry}, base::Clock::now() + grace) == 0;
  };
  c->stdin_.Close();
  if (!settled(c->readerDone)) {
    c->proc->Kill();
    if (!settled(c->readerDone)) c->stop_out.Stop();
  } else if (c->reader_stopped_early) {
    // Nobody reads the output any more; a program still writing would block for ever.
    c->proc->Kill();
  }
  if (!settled(c->proc->Exited())) c->proc->Kill();
  (void)c->proc->Wait();
  c->reader.join();
  if (!settled(c->stderr_copier.Done())) c->stop_err.Stop();
  c->stderr_copier.Join();
  c->proc.reset();  // kills what is left of the program's group and reaps the program
  c.reset();
  if (on_reaped) on_reaped();
}

// Starts the wind-down of a query on a thread of its own; the caller does not wait for it.
void startWindDown(std::shared_ptr<call> c, base::Duration grace, std::function<void()> on_reaped) {
  auto& w = windDowns();
  auto hurry = std::make_shared<base::Event>();
  {
    std::lock_guard lock(w.mu);
    w.running.insert(hurry);
  }
  std::thread([c = std::move(c), grace, on_reaped = std::move(on_reaped), hurry, &w]() mutable {
    reap(std::move(c), grace, std::move(on_reaped), *hurry);
    std::lock_guard lock(w.mu);
    w.running.erase(hurry);
    w.cv.notify_all();
  }).detach();
}

bool decodeModel(const json::Value& v, Model& m) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  return json::DecodeString(v.Field("value"), m.Value) &&
         json::DecodeString(v.Field("displayName"), m.DisplayName) &&
         json::DecodeString(v.Field("description"), m.Description) &&
         json::DecodeString(v.Field("resolvedModel"), m.ResolvedModel);
}

}  // namespace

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
  if (!json::DecodeObject(top.Field("response"), resp)) return std::nullopt;
  if (resp != nullptr) {
    if (!json::DecodeString(resp->Field("subtype"), subtype) ||
        !json::DecodeString(resp->Field("request_id"), request_id) ||
        !json::DecodeString(resp->Field("error"), error_text) ||
        !json::DecodeObject(resp->Field("response"), inner)) {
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

  sys::Command cmd;
  cmd.path = bin;
  cmd.args = listArgs;
  cmd.stdin_mode = sys::Stdio::Pipe;
  cmd.stdout_mode = sys::Stdio::Pipe;
  cmd.stderr_mode = sys::Stdio::Pipe;
  cmd.new_process_group = true;

  auto c = std::make_shared<call>();
  if (auto err = c->stop_out.Open()) {
    res.err = base::Wrap(fmt::format("claude {}: stdout pipe", bin), err);
    return res;
  }
  if (auto err = c->stop_err.Open()) {
    res.err = base::Wrap(fmt::format("claude {}: start", bin), err);
    return res;
  }
  // Not bound to any context: neither the caller's cancellation nor the limit kills the child;
  // the wind-down does.
  auto started = sys::Start(cmd);
  if (!started.ok()) {
    const auto* pipe = base::As<sys::PipeError>(started.err);
    const char* what = !pipe ? "start" : pipe->stream() == 0 ? "stdin pipe" : "stdout pipe";
    if (pipe && pipe->stream() == 2) what = "start";
    res.err = base::Wrap(fmt::format("claude {}: {}", bin, what), started.err);
    return res;
  }
  c->proc = std::move(started.value);
  if (opts.on_started) opts.on_started(c->proc->pid());
  if (auto err = c->stdin_.Open(std::move(c->proc->stdin_pipe))) {
    c->proc.reset();  // kills and reaps it
    res.err = base::Wrap(fmt::format("claude {}: stdin pipe", bin), err);
    return res;
  }
  call* raw = c.get();
  c->stderr_copier.Start(std::move(c->proc->stderr_pipe), &c->stop_err,
                         [raw](std::string_view chunk) { raw->stderr_buf.Write(chunk); });
  c->reader = std::thread(readResponses, std::move(c->proc->stdout_pipe), std::ref(*c));
  base::ScopeExit reap_on_return(
      [c, &opts]() mutable { startWindDown(std::move(c), opts.exit_grace, opts.on_reaped); });

  // A write that the end of the context cut short counts as that end: the wait below would
  // have seen it first.
  base::Error written = c->stdin_.Write(ctx, kInitializeRequest);
  if (written && !ctx.Err()) {
    res.err = base::Wrap(fmt::format("claude {}: write initialize", bin), written);
    return res;
  }

  int which = written ? 2 : base::WaitAny({&c->answer.Ready(), &c->readerDone, &ctx.DoneEvent()});
  if (which == 2) {
    res.err = base::Wrap(fmt::format("claude {}: initialize", bin), ctx.Err());
    return res;
  }
  if (which == 1 && !c->answer.Ready().IsSet()) {
    // The output ended without an answer. The program's last words on standard error explain
    // it; the copier gets a moment to catch up, no more, since a tool of the program may hold
    // standard error open for good.
    base::WaitAny({&c->stderr_copier.Done(), &ctx.DoneEvent()},
                  base::Clock::now() + opts.stderr_settle);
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

bool EndWindDowns(base::Duration timeout) {
  auto& w = windDowns();
  std::unique_lock lock(w.mu);
  for (const auto& hurry : w.running) hurry->Set();
  return w.cv.wait_for(lock, timeout, [&] { return w.running.empty(); });
}

}  // namespace brenlow::claudecli
