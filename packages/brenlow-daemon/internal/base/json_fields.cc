// Decoding a record's text fields as a table, and the decoder's type error.
#include <fmt/format.h>

#include "internal/base/json.h"

namespace brenlow::base::json {

FieldMismatch DecodeTextFields(const Value& object, std::initializer_list<TextField> fields) {
  for (const TextField& f : fields) {
    const Value* m = object.Field(f.name);
    if (!DecodeString(m, *f.out)) return {f.name, m};
  }
  return {};
}

Error UnmarshalError(std::string_view what, std::string_view into) {
  return New(fmt::format("json: cannot unmarshal {} into {}", what, into));
}

}  // namespace brenlow::base::json
