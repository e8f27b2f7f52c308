// The messages of the job channel: the read loop that decodes and dispatches, one job with its
// keepalive and completion, one model-menu request, and the single write path.
#include <span>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/hivra/types.h"
#include "internal/hivra/types_internal.h"

namespace brenlow::hivra {

namespace json = base::json;
using base::log::Level;

namespace {

const base::Error ErrNotConnected = base::New("websocket not connected");

// Decodes text fields of a record from an object (json::DecodeTextFields); a non-text member
// fails the whole decode. A top-level null decodes to nothing.
base::Error DecodeRecord(const json::Value& v, std::string_view record,
                         std::initializer_list<json::TextField> fields) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) {
    return json::UnmarshalError(json::KindName(v), fmt::format("value of type {}", record));
  }
  if (auto bad = json::DecodeTextFields(v, fields)) {
    return json::UnmarshalError(
        json::KindName(*bad.value),
        fmt::format("value of type string (field {}.{})", record, bad.name));
  }
  return {};
}

base::Error DecodeJob(const json::Value& v, JobRequest& job) {
  if (auto err = DecodeRecord(v, "JobRequest",
                              {{"type", &job.Type},
                               {"job_id", &job.JobID},
                               {"runtime_id", &job.RuntimeID},
                               {"provider", &job.Provider},
                               {"prompt", &job.Prompt},
                               {"model", &job.Model}})) {
    return err;
  }
  if (v.IsObject()) {
    if (const json::Value* c = v.Field("context")) job.Context = c->raw();
  }
  return {};
}

// One piece of an outgoing message: JSON text as it stands, or a text to be written as a JSON
// string.
struct Part {
  std::string_view text;
  bool quote = false;
};

void AppendParts(std::string& out, std::initializer_list<Part> parts) {
  for (const Part& p : parts) {
    if (p.quote) {
      json::AppendString(out, p.text);
    } else {
      out.append(p.text);
    }
  }
}

// The message's text and its line feed, written straight into a buffer of its exact size. The
// answer pieces and the completion are built so: their members are texts and one boolean, and
// the parts give them in byte order of their names, as the JSON writer puts a map's.
std::string EncodeParts(std::initializer_list<Part> parts) {
  size_t size = 1;
  for (const Part& p : parts) size += p.quote ? json::StringSize(p.text) : p.text.size();
  std::string out;
  out.reserve(size);
  AppendParts(out, parts);
  out += '\n';
  return out;
}

// From this size on, a completion's result is encoded slice by slice into the outgoing frames.
constexpr size_t kCompletionInPartsFrom = 1 << 20;
// The result's bytes encoded per slice.
constexpr size_t kCompletionSlice = 256 << 10;

// Where a slice of text that should end near `at` may end: no character straddles it (see
// json::AppendStringContent). A character is at most four bytes long, so at is moved back at most
// three bytes, onto a byte that is not a continuation byte; when all four are, at is such a place.
size_t CutAt(std::string_view s, size_t at) {
  if (at >= s.size()) return s.size();
  for (size_t back = 0; back < 4; back++) {
    if ((static_cast<unsigned char>(s[at - back]) & 0xC0) != 0x80) return at - back;
  }
  return at;
}

}  // namespace

void WSConn::log(Level level, std::string_view msg,
                 std::initializer_list<base::log::Attr> attrs) const {
  if (Logger) {
    Logger(level, msg, attrs);
  } else {
    base::log::Log(level, msg, attrs);
  }
}

base::Error WSConn::writeJSON(const json::Value& v) {
  std::string text = json::Encode(v);
  text += '\n';
  return writeText(std::move(text));
}

std::shared_ptr<sys::WebSocket> WSConn::current() {
  std::lock_guard lock(mu);
  return conn;
}

base::Error WSConn::writeText(std::string&& text) {
  auto c = current();
  if (!c) return ErrNotConnected;
  return c->WriteText(std::move(text));
}

base::Error WSConn::writeStream(const JobRequest& job, const std::string& delta) {
  return writeText(EncodeParts({{"{\"delta\":"},
                                {delta, true},
                                {",\"job_id\":"},
                                {job.JobID, true},
                                {",\"runtime_id\":"},
                                {job.RuntimeID, true},
                                {",\"type\":\"stream\"}"}}));
}

base::Error WSConn::writeStreams(const JobRequest& job, std::span<const std::string_view> deltas) {
  auto c = current();
  if (!c) return ErrNotConnected;
  std::string buf;
  std::vector<size_t> ends;
  ends.reserve(deltas.size());
  size_t guess = 0;
  for (std::string_view d : deltas) guess += d.size() + 64;
  buf.reserve(guess + deltas.size() * (job.JobID.size() + job.RuntimeID.size()));
  for (std::string_view d : deltas) {
    if (d.empty()) continue;
    AppendParts(buf, {{"{\"delta\":"},
                      {d, true},
                      {",\"job_id\":"},
                      {job.JobID, true},
                      {",\"runtime_id\":"},
                      {job.RuntimeID, true},
                      {",\"type\":\"stream\"}\n"}});
    ends.push_back(buf.size());
  }
  std::vector<std::string_view> texts;
  texts.reserve(ends.size());
  size_t from = 0;
  for (size_t end : ends) {
    texts.emplace_back(buf.data() + from, end - from);
    from = end;
  }
  return c->WriteTexts(texts);
}

base::Error WSConn::writeComplete(const JobRequest& job, bool ok, const std::string& result,
                                  const std::string& errMsg) {
  if (result.size() >= kCompletionInPartsFrom) {
    auto c = current();
    if (!c) return ErrNotConnected;
    // The members before the result's text, its text in slices, then the members after it.
    std::string head;
    AppendParts(head, {{"{\"error\":"},
                       {errMsg, true},
                       {",\"job_id\":"},
                       {job.JobID, true},
                       {",\"ok\":"},
                       {ok ? "true" : "false"},
                       {",\"result\":\""}});
    std::string tail = "\"";
    AppendParts(tail, {{",\"runtime_id\":"}, {job.RuntimeID, true}, {",\"type\":\"complete\"}\n"}});
    size_t pos = 0;
    bool head_sent = false;
    return c->WriteTextInParts([&](std::string& out) {
      if (!head_sent) {
        out += head;
        head_sent = true;
        return true;
      }
      if (pos < result.size()) {
        const size_t end = CutAt(result, pos + kCompletionSlice);
        json::AppendStringContent(out, std::string_view(result).substr(pos, end - pos));
        pos = end;
        return true;
      }
      out += tail;
      return false;
    });
  }
  return writeText(EncodeParts({{"{\"error\":"},
                                {errMsg, true},
                                {",\"job_id\":"},
                                {job.JobID, true},
                                {",\"ok\":"},
                                {ok ? "true" : "false"},
                                {",\"result\":"},
                                {result, true},
                                {",\"runtime_id\":"},
                                {job.RuntimeID, true},
                                {",\"type\":\"complete\"}"}}));
}

void resolveJobModel(JobRequest& job) {
  if (!job.Model.empty() || job.Context.empty()) return;
  auto v = json::Parse(job.Context);
  if (v.err) return;
  std::string model;
  if (DecodeRecord(v.value, "jobContext", {{"model", &model}})) return;
  job.Model = model;
}

base::Error WSConn::readLoop(const base::Context& ctx, const std::shared_ptr<sys::WebSocket>& c) {
  for (;;) {
    auto msg = c->Read();
    if (msg.err) return msg.err;
    auto v = json::Parse(msg.value);
    std::string type;
    base::Error err = v.err ? v.err : DecodeRecord(v.value, "wsMessage", {{"type", &type}});
    if (err) {
      log(Level::Warn, "invalid ws message", {{"error", err}});
      continue;
    }
    if (type == "job_request") {
      JobRequest job;
      if (auto jerr = DecodeJob(v.value, job)) {
        log(Level::Warn, "invalid job_request", {{"error", jerr}});
        continue;
      }
      resolveJobModel(job);
      auto shared = std::make_shared<JobRequest>(std::move(job));
      if (auto serr = threads_.Spawn([this, ctx, shared] { handleJob(ctx, std::move(*shared)); })) {
        // No thread for it (a limit on threads): the job still gets its completion, from here.
        (void)writeComplete(*shared, false, "", serr.Message());
        log(Level::Error, "job failed",
            {{"job_id", shared->JobID}, {"keepalives", 0LL}, {"error", serr}});
      }
    } else if (type == "models_request") {
      std::string t, requestID, runtimeID, provider;
      if (auto merr = DecodeRecord(v.value, "modelsRequest",
                                   {{"type", &t},
                                    {"request_id", &requestID},
                                    {"runtime_id", &runtimeID},
                                    {"provider", &provider}})) {
        log(Level::Warn, "invalid models_request", {{"error", merr}});
        continue;
      }
      if (auto serr = threads_.Spawn([this, ctx, provider, runtimeID, requestID] {
            handleModels(ctx, provider, runtimeID, requestID);
          })) {
        writeModelsFailure(provider, runtimeID, requestID, serr.Message());
      }
    } else {
      log(Level::Debug, "ignoring ws message", {{"type", type}});
    }
  }
}

void WSConn::handleJob(const base::Context& ctx, JobRequest job) {
  log(Level::Info, "job started",
      {{"job_id", job.JobID}, {"provider", job.Provider}, {"runtime_id", job.RuntimeID}});
  if (!Handler) {
    (void)writeComplete(job, false, "", "no job handler configured");
    return;
  }
  DeltaSink onDelta;
  onDelta.one = [this, &job](const std::string& delta) {
    if (delta.empty()) return;
    if (auto err = writeStream(job, delta)) {
      log(Level::Warn, "stream write failed", {{"job_id", job.JobID}, {"error", err}});
    }
  };
  onDelta.several = [this, &job](std::span<const std::string_view> deltas) {
    if (auto err = writeStreams(job, deltas)) {
      log(Level::Warn, "stream write failed", {{"job_id", job.JobID}, {"error", err}});
    }
  };
  std::atomic<bool> running{true};
  std::atomic<int64_t> keepalives{0};
  auto stopKeepalive = keepalives_.Start(Timing.keepaliveInterval, running, [&] {
    if (auto err = writeStream(job, std::string(keepaliveDelta))) {
      log(Level::Debug, "keepalive write failed", {{"job_id", job.JobID}, {"error", err}});
    } else {
      ++keepalives;
    }
  });
  auto answer = Handler(ctx, job, onDelta);
  running = false;
  stopKeepalive();
  if (answer.err) {
    (void)writeComplete(job, false, "", answer.err.Message());
    log(Level::Error, "job failed",
        {{"job_id", job.JobID},
         {"keepalives", static_cast<long long>(keepalives.load())},
         {"error", answer.err}});
    return;
  }
  if (auto err = writeComplete(job, true, answer.value, "")) {
    log(Level::Warn, "complete write failed", {{"job_id", job.JobID}, {"error", err}});
  } else {
    log(Level::Info, "job completed",
        {{"job_id", job.JobID}, {"keepalives", static_cast<long long>(keepalives.load())}});
  }
}

// The answer to a models_request that got no thread to ask for its menu: an empty menu with the
// error.
void WSConn::writeModelsFailure(const std::string& provider, const std::string& runtimeID,
                                const std::string& requestID, const std::string& error) {
  if (auto err = writeJSON(json::Value::Map({{"type", "models_response"},
                                             {"request_id", requestID},
                                             {"runtime_id", runtimeID},
                                             {"provider", provider},
                                             {"current", ""},
                                             {"options", json::Value::Array()},
                                             {"error", error}}))) {
    log(Level::Warn, "models_response write failed", {{"request_id", requestID}, {"error", err}});
  }
}

void WSConn::handleModels(const base::Context& ctx, const std::string& provider,
                          const std::string& runtimeID, const std::string& requestID) {
  std::vector<json::MemberInit> answer{
      {"type", "models_response"}, {"request_id", requestID}, {"runtime_id", runtimeID},
      {"provider", provider},      {"current", ""},           {"options", json::Value::Array()}};
  if (!ModelsHandler) {
    answer.emplace_back("error", "no models handler configured");
    if (auto err = writeJSON(json::Value::Map(std::move(answer)))) {
      log(Level::Warn, "models_response write failed", {{"error", err}});
    }
    return;
  }
  auto res = ModelsHandler(ctx, provider, runtimeID, requestID);
  std::vector<json::Value> options;
  for (const auto& o : res.value.Options) {
    options.push_back(json::Value::Record({{"id", o.ID}, {"name", o.Name}}));
  }
  answer[4].second = res.value.Current;
  answer[5].second = json::Value::Array(std::move(options));
  if (res.err) answer.emplace_back("error", res.err.Message());
  if (auto err = writeJSON(json::Value::Map(std::move(answer)))) {
    log(Level::Warn, "models_response write failed", {{"request_id", requestID}, {"error", err}});
  }
}

}  // namespace brenlow::hivra
