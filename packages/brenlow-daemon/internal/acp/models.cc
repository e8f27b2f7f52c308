/*
 * Reads the model menu from a raw "session/new" result. ParseModelConfig parses the text, walks
 * "configOptions", decodes each element with decodeConfigOption, and returns the first element
 * whose category or id is "model" in any case. The current value of that element is rendered by
 * anyToString. An element that fails to decode is skipped on its own, and input that is empty, not
 * JSON or not an object gives an empty menu.
 */
#include "internal/acp/session.h"
#include "internal/base/text.h"

namespace brenlow::acp {

namespace json = base::json;
using json::Value;

namespace {

// An absent or null member succeeds with out left null; any other value that is not an array
// fails.
bool decodeArray(const Value* v, const json::Items*& out) {
  out = nullptr;
  if (v == nullptr || v->IsNull()) return true;
  out = v->GetArray();
  return out != nullptr;
}

struct modelOption {
  std::string id, configId, category;
  const Value* currentValue = nullptr;
  std::vector<ModelOption> options;
};

// Decodes one element of "configOptions" as a record; false when a member has the wrong type.
bool decodeConfigOption(const Value& v, modelOption& out) {
  // A null element decodes to an empty record, which never matches because its id, configId and
  // category are all empty.
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  if (!json::DecodeString(v.Field("id"), out.id) ||
      !json::DecodeString(v.Field("configId"), out.configId) ||
      !json::DecodeString(v.Field("category"), out.category)) {
    return false;
  }
  out.currentValue = v.Field("currentValue");
  // The value is read as an untyped one, so a number beyond the double range anywhere inside it
  // spoils the element.
  if (out.currentValue != nullptr && !json::EncodeAsAny(*out.currentValue).ok()) return false;
  const json::Items* options = nullptr;
  if (!decodeArray(v.Field("options"), options)) return false;
  if (options == nullptr) return true;
  for (const Value& o : *options) {
    std::string value, id, name;
    if (!o.IsNull()) {
      if (!o.IsObject() || !json::DecodeString(o.Field("value"), value) ||
          !json::DecodeString(o.Field("id"), id) || !json::DecodeString(o.Field("name"), name)) {
        return false;
      }
    }
    // The value is preferred over the id, and the name falls back to the key: {"id":"opus"}
    // becomes ("opus", "opus").
    std::string key = value.empty() ? id : value;
    // An option with neither a value nor an id is dropped, but the element itself stays usable.
    if (key.empty()) continue;
    out.options.push_back(ModelOption{key, name.empty() ? key : name});
  }
  return true;
}

}  // namespace

std::string anyToString(const Value* v) {
  if (v == nullptr) return "";
  switch (v->type()) {
    case json::Type::Null:
      return "";
    case json::Type::String:
      return std::string(*v->GetString());
    case json::Type::Number:
      // value_or(0) only matters when GetDouble gives no value.
      return json::FormatGeneral(v->GetDouble().value_or(0));
    case json::Type::Bool:
      return *v->GetBool() ? "true" : "false";
    default:
      // Arrays and objects become compact JSON text.
      return json::EncodeAsAny(*v).value;
  }
}

ModelsResult ParseModelConfig(std::string_view raw) {
  if (raw.empty()) return {};
  auto parsed = json::Parse(raw);
  if (!parsed.ok()) return {};
  const Value& root = parsed.value;
  if (!root.IsObject()) return {};
  const json::Items* elems = nullptr;
  if (!decodeArray(root.Field("configOptions"), elems) || elems == nullptr) return {};
  for (const Value& e : *elems) {
    modelOption opt;
    if (!decodeConfigOption(e, opt)) continue;
    // A non-empty id takes precedence over configId.
    const std::string& key = opt.id.empty() ? opt.configId : opt.id;
    if (!base::EqualFold(opt.category, "model") && !base::EqualFold(key, "model")) continue;
    return ModelsResult{anyToString(opt.currentValue), std::move(opt.options)};
  }
  return {};
}

}  // namespace brenlow::acp
