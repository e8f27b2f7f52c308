// libFuzzer target for the JSON codec: whatever the input, parsing agrees with validation, and a
// valid input writes out (encoded, compacted, as a raw value) to text that parses back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace json = brenlow::base::json;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Any bytes quote to a JSON string; valid UTF-8 reads back unchanged.
  const std::string quoted = json::QuoteString(in);
  brenlow::base::Result<json::Value> q = json::Parse(quoted);
  Check(q.ok() && q.value.IsString());
  if (quoted.find("\\ufffd") == std::string::npos) Check(*q.value.GetString() == in);

  brenlow::base::Result<json::Value> r = json::Parse(in);
  Check(r.ok() == json::Valid(in));
  if (!r.ok()) {
    Check(!r.err.Message().empty());
    Check(json::Compact(in).empty());
    return 0;
  }
  const json::Value& v = r.value;
  Check(v.raw() == Trim(in));

  const std::string encoded = json::Encode(v);
  brenlow::base::Result<json::Value> again = json::Parse(encoded);
  Check(again.ok());
  Check(json::Encode(again.value) == encoded);
  brenlow::base::Result<std::string> checked = json::EncodeChecked(v);
  Check(checked.ok() && checked.value == encoded);

  const std::string compact = json::Compact(in);
  Check(json::Valid(compact));
  Check(json::Compact(compact) == compact);
  Check(json::Encode(json::Value::Raw(std::string(in))) == compact);
  // Compacting keeps escapes as written, so both texts decode to the same value.
  Check(json::Encode(json::Parse(compact).value) == encoded);

  brenlow::base::Result<std::string> any = json::EncodeAsAny(v);
  if (any.ok()) Check(json::Valid(any.value));
  return 0;
}
