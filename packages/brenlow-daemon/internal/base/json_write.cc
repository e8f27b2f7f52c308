// The writer: a value tree to compact text, as Go's encoder writes it.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"

namespace brenlow::base::json {

namespace {

// Compacts text that is known to be valid JSON, as Go compacts a RawMessage.
void AppendCompactValid(std::string& out, std::string_view text) {
  bool in_string = false;
  size_t start = 0;  // start of the bytes not yet copied
  const auto flush = [&](size_t i) { out.append(text, start, i - start); };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto uc = static_cast<unsigned char>(c);
    if (!in_string) {
      if (IsSpace(c)) {
        flush(i);
        start = ++i;
        continue;
      }
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '\\') {
      i += 2;  // the escaped character stays as written; \u's digits are plain characters
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      flush(i);
      AppendUnicodeEscape(out, uc);
      start = ++i;
      continue;
    }
    if (uc < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(text, i);
    if (IsInvalid(r) || r.r == 0x2028 || r.r == 0x2029) {
      flush(i);
      AppendUnicodeEscape(out, IsInvalid(r) ? 0xFFFD : r.r);
      start = i + r.n;
    }
    i += r.n;
  }
  flush(text.size());
}

}  // namespace

namespace detail {

struct Codec {
  enum class Mode { kWrite, kAsAny };

  struct Frame {
    const Value* v;
    std::vector<const Member*> order;  // sorted objects: members in writing order
    size_t next = 0;
  };

  // Members in key order (byte order), keeping the last of equal keys (a map holds each key once).
  static std::vector<const Member*> Sorted(const Value& v) {
    std::vector<const Member*> order;
    order.reserve(v.members_.size());
    for (const Member& m : v.members_) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return a->first < b->first; });
    std::vector<const Member*> unique;
    unique.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
      unique.push_back(order[i]);
    }
    return unique;
  }

  static void Fault(Error* err, Error e) {
    if (err && !*err) *err = std::move(e);
  }

  // Writes a scalar whole, or a container's opening bracket and pushes it.
  static void Open(std::string& out, const Value& v, Mode mode, std::vector<Frame>& stack,
                   Error* err) {
    if (v.flag(Value::kIsRaw)) {
      const std::string_view text = v.source_ ? v.source_->text() : std::string_view();
      if (!v.flag(Value::kRawValid)) {
        Result<Value> p = Parse(text);
        Fault(err, Errorf("json: error calling MarshalJSON for type json.RawMessage: {}",
                          p.err.Message()));
        out += "null";
        return;
      }
      if (mode == Mode::kWrite) {
        AppendCompactValid(out, text);
        return;
      }
    }
    switch (v.type_) {
      case Type::Null:
        out += "null";
        return;
      case Type::Bool:
        out += v.flag(Value::kTrue) ? "true" : "false";
        return;
      case Type::String:
        AppendQuoted(out, v.chars());
        return;
      case Type::Number:
        if (!IsFiniteNumberText(v.chars())) {
          Fault(err, Errorf("json: unsupported value: {}", v.chars()));
          out += "null";
        } else if (mode == Mode::kAsAny) {
          double d = 0;
          if (!ParseDouble(v.chars(), &d)) {
            Fault(err, Errorf("json: cannot unmarshal number {} into Go value of type float64",
                              v.chars()));
            out += "null";
          } else {
            out += FormatNumber(d);
          }
        } else {
          out += v.chars();
        }
        return;
      case Type::Array:
        out += '[';
        stack.push_back(Frame{&v, {}, 0});
        return;
      case Type::Object:
        out += '{';
        stack.push_back(Frame{&v,
                              v.flag(Value::kSorted) || mode == Mode::kAsAny
                                  ? Sorted(v)
                                  : std::vector<const Member*>{},
                              0});
        return;
    }
  }

  static void Write(std::string& out, const Value& root, Mode mode, Error* err) {
    // Messages are mostly a few hundred bytes: one allocation up front instead of a run of
    // doublings from nothing. reserve keeps to the doubling rule, so appends stay linear.
    constexpr size_t kFirstReserve = 256;
    if (out.capacity() - out.size() < kFirstReserve) out.reserve(out.size() + kFirstReserve);
    // The stack of open containers keeps its room from one message to the next on each thread.
    // Writing never re-enters itself, and a stack left behind by an exception is cleared here.
    thread_local std::vector<Frame> stack;
    stack.clear();
    Open(out, root, mode, stack, err);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const bool object = f.v->type_ == Type::Object;
      const bool sorted = object && (f.v->flag(Value::kSorted) || mode == Mode::kAsAny);
      const size_t count = !object  ? f.v->items_.size()
                           : sorted ? f.order.size()
                                    : f.v->members_.size();
      if (f.next == count) {
        out += object ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      const Value* child;
      if (object) {
        const Member* m = sorted ? f.order[f.next] : &f.v->members_[f.next];
        AppendQuoted(out, m->first);
        out += ':';
        child = &m->second;
      } else {
        child = &f.v->items_[f.next];
      }
      ++f.next;
      Open(out, *child, mode, stack, err);  // may grow the stack: f is not used after this
    }
  }
};

}  // namespace detail

std::string Encode(const Value& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

void EncodeTo(std::string& out, const Value& v) {
  detail::Codec::Write(out, v, detail::Codec::Mode::kWrite, nullptr);
}

Result<std::string> EncodeChecked(const Value& v) {
  Result<std::string> r;
  detail::Codec::Write(r.value, v, detail::Codec::Mode::kWrite, &r.err);
  if (r.err) r.value.clear();
  return r;
}

Result<std::string> EncodeAsAny(const Value& v) {
  Result<std::string> r;
  detail::Codec::Write(r.value, v, detail::Codec::Mode::kAsAny, &r.err);
  if (r.err) r.value.clear();
  return r;
}

std::string Compact(std::string_view text) {
  std::string out;
  if (!Valid(text)) return out;
  out.reserve(text.size());
  AppendCompactValid(out, text);
  return out;
}

}  // namespace brenlow::base::json
