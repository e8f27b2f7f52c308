/*
 * Starts the app-server as a child and makes one exchange with it per call. dial builds a conn,
 * starts it and sends "initialize". runPrompt then starts a thread and runs a single turn, while
 * listModels sends "model/list" and reads the menu from the reply. Each call owns its conn and
 * closes it before returning, on success and on failure. The Client methods forward to these with
 * default Limits, and parseModelList turns a raw reply into a menu without ever failing.
 */
#include "internal/appserver/client.h"

#include "internal/appserver/conn.h"

namespace brenlow::appserver {

namespace json = base::json;
using json::Value;

base::Result<std::unique_ptr<conn>> dial(const Client& c, const base::Context& ctx,
                                         const StreamFunc& onDelta, const Limits& limits,
                                         std::function<void(std::string_view)> errOut) {
  // Checked before any child is started, so an unset binary fails without spawning anything.
  if (c.Bin.empty()) return {nullptr, base::New("codex app-server: empty binary")};
  auto cn = std::make_unique<conn>(c, onDelta, std::move(errOut));
  // On failure cn goes out of scope here, and its destructor closes whatever was started.
  if (base::Error err = cn->start(ctx, limits)) return {nullptr, err};

  // The handshake limit bounds only "initialize"; cancel runs as soon as the reply or error
  // arrives, so later steps are bounded by ctx alone.
  auto [ictx, cancel] = base::WithTimeout(ctx, limits.handshakeTimeout);
  auto r = cn->request(
      ictx, "initialize",
      Value::Map(
          {{"clientInfo", Value::Map({{"name", "velmora-brenlow"}, {"version", "0.1.0"}})}}));
  cancel();
  if (!r.ok()) {
    cn->close();
    return {nullptr, base::Wrap("codex initialize", r.err)};
  }
  return {std::move(cn), {}};
}

base::Result<std::string> runPrompt(const Client& c, const base::Context& ctx,
                                    const std::string& prompt, const std::string& model,
                                    const StreamFunc& onDelta, const Limits& limits,
                                    std::function<void(std::string_view)> errOut) {
  auto dialed = dial(c, ctx, onDelta, limits, std::move(errOut));
  if (!dialed.ok()) return {"", dialed.err};
  conn& cn = *dialed.value;
  auto thread = cn.startThread(ctx, model, limits);
  if (!thread.ok()) {
    cn.close();
    return {"", thread.err};
  }
  // The answer is passed back whole, so a failed turn still returns the deltas collected before
  // the failure.
  auto answer = cn.runTurn(ctx, thread.value, prompt, limits);
  cn.close();
  return answer;
}

base::Result<ModelsResult> listModels(const Client& c, const base::Context& ctx,
                                      const Limits& limits,
                                      std::function<void(std::string_view)> errOut) {
  auto dialed = dial(c, ctx, nullptr, limits, std::move(errOut));
  if (!dialed.ok()) return {{}, dialed.err};
  conn& cn = *dialed.value;
  auto [mctx, cancel] = base::WithTimeout(ctx, limits.handshakeTimeout);
  auto r = cn.request(mctx, "model/list", Value::Map());
  cancel();
  if (!r.ok()) {
    cn.close();
    return {{}, base::Wrap("codex model/list", r.err)};
  }
  // An unreadable reply is not an error here: it gives an empty menu alongside a success.
  ModelsResult menu = parseModelList(r.value);
  cn.close();
  return {std::move(menu), {}};
}

ModelsResult parseModelList(std::string_view raw) {
  auto parsed = json::Parse(raw);
  if (!parsed.ok()) return {};
  const Value& root = parsed.value;
  if (root.IsNull()) return {};
  if (!root.IsObject()) return {};
  const Value* data = root.Field("data");
  if (data == nullptr || data->IsNull()) return {};
  if (!data->IsArray()) return {};

  struct entry {
    std::string id, model, displayName;
    bool isDefault = false;
  };
  std::vector<entry> entries;
  entries.reserve(data->GetArray()->size());
  // The whole text must read: one member of another type anywhere gives the empty menu.
  for (const Value& v : *data->GetArray()) {
    entry e;
    if (!v.IsNull()) {
      if (!v.IsObject() || !json::DecodeString(v.Field("id"), e.id) ||
          !json::DecodeString(v.Field("model"), e.model) ||
          !json::DecodeString(v.Field("displayName"), e.displayName) ||
          !json::DecodeBool(v.Field("isDefault"), e.isDefault)) {
        return {};
      }
    }
    entries.push_back(std::move(e));
  }

  ModelsResult menu;
  menu.Options.reserve(entries.size());
  bool have_default = false;
  for (const entry& e : entries) {
    // id is preferred and model is the fallback; an entry with neither, including one from a null
    // member, is skipped. With id "" and model "m1", the key is "m1", and the label is also "m1"
    // when displayName is empty.
    const std::string& key = e.id.empty() ? e.model : e.id;
    if (key.empty()) continue;
    menu.Options.push_back(ModelOption{key, e.displayName.empty() ? key : e.displayName});
    // Only the first default counts: if two entries are marked default, Current keeps the earlier
    // key.
    if (e.isDefault && !have_default) {
      menu.Current = key;
      have_default = true;
    }
  }
  return menu;
}

base::Result<std::string> Client::RunPrompt(const base::Context& ctx, const std::string& prompt,
                                            const std::string& model,
                                            const StreamFunc& onDelta) const {
  return runPrompt(*this, ctx, prompt, model, onDelta, Limits{});
}

base::Result<ModelsResult> Client::ListModels(const base::Context& ctx) const {
  return listModels(*this, ctx, Limits{});
}

}  // namespace brenlow::appserver
