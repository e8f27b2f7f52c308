#include <charconv>
#include <map>

#include "internal/acp/session.h"
#include "internal/base/text.h"

namespace brenlow::acp {

namespace json = base::json;
using json::Value;

namespace {

// Go's %v of a float64: shortest round trip, %e form when the exponent is below -4 or from 6
// on (with at least two exponent digits).
std::string formatFloat(double d) {
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  size_t e = s.find('e');
  if (e == std::string::npos) return s;  // inf, nan
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  char fix[64];
  r = std::to_chars(fix, fix + sizeof fix, d, std::chars_format::fixed);
  return std::string(fix, r.ptr);
}

// A parsed value as Go rebuilds it in an interface value: objects as maps (sorted keys, the
// last of duplicate keys), numbers as float64.
Value asGoAny(const Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      return Value();
    case json::Type::Bool:
      return Value(*v.GetBool());
    case json::Type::Number:
      return Value(*v.GetDouble());
    case json::Type::String:
      return Value(*v.GetString());
    case json::Type::Array: {
      std::vector<Value> items;
      for (const Value& i : *v.GetArray()) items.push_back(asGoAny(i));
      return Value::Array(std::move(items));
    }
    case json::Type::Object: {
      std::map<std::string, Value> last;
      for (const auto& [k, m] : *v.GetMembers()) last[k] = asGoAny(m);
      std::vector<json::Member> members;
      for (auto& [k, m] : last) members.emplace_back(k, std::move(m));
      return Value::Map(std::move(members));
    }
  }
  return Value();
}

bool decodeArray(const Value* v, const std::vector<Value>*& out) {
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
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  if (!json::DecodeString(v.Field("id"), out.id) ||
      !json::DecodeString(v.Field("configId"), out.configId) ||
      !json::DecodeString(v.Field("category"), out.category)) {
    return false;
  }
  out.currentValue = v.Field("currentValue");
  const std::vector<Value>* options = nullptr;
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
    std::string key = value.empty() ? id : value;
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
      return *v->GetString();
    case json::Type::Number:
      return formatFloat(v->GetDouble().value_or(0));
    case json::Type::Bool:
      return *v->GetBool() ? "true" : "false";
    default:
      return json::Encode(asGoAny(*v));
  }
}

ModelsResult ParseModelConfig(std::string_view raw) {
  if (raw.empty()) return {};
  auto parsed = json::Parse(raw);
  if (!parsed.ok()) return {};
  const Value& root = parsed.value;
  if (!root.IsObject()) return {};
  const std::vector<Value>* elems = nullptr;
  if (!decodeArray(root.Field("configOptions"), elems) || elems == nullptr) return {};
  for (const Value& e : *elems) {
    modelOption opt;
    if (!decodeConfigOption(e, opt)) continue;
    const std::string& key = opt.id.empty() ? opt.configId : opt.id;
    if (!base::EqualFold(opt.category, "model") && !base::EqualFold(key, "model")) continue;
    return ModelsResult{anyToString(opt.currentValue), std::move(opt.options)};
  }
  return {};
}

}  // namespace brenlow::acp
