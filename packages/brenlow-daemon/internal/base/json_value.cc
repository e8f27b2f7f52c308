// The value tree: the packed layout of a value, its copies, moves and destruction, values built
// in code, and reading values back.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"
#include "internal/base/text.h"

namespace brenlow::base::json {

// The end of the value that starts at pos in valid JSON text.
size_t ValueEnd(std::string_view t, size_t pos) {
  size_t depth = 0;
  for (size_t i = pos; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      for (++i; t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return t.size();
}

namespace {

// A heap array of n elements for a container built in code, made by make(i, place); on a failure
// the elements made so far are taken apart again.
template <typename T, typename Make>
T* MakeElements(size_t n, Make make) {
  if (n == 0) return nullptr;
  T* data = static_cast<T*>(::operator new(n * sizeof(T)));
  size_t i = 0;
  try {
    for (; i < n; ++i) make(i, static_cast<void*>(data + i));
  } catch (...) {
    while (i > 0) data[--i].~T();
    ::operator delete(data);
    throw;
  }
  return data;
}

// The members of an object built in code: one heap block holds the members and then the bytes of
// their keys, which the members' keys view. key(i) gives each key, value(i) the value to move in
// (a null one when it gives nothing).
template <typename Key, typename Take>
Member* MakeMembers(size_t n, Key key, Take value) {
  if (n == 0) return nullptr;
  size_t key_bytes = 0;
  for (size_t i = 0; i < n; ++i) key_bytes += key(i).size();
  auto* data = static_cast<Member*>(::operator new(n * sizeof(Member) + key_bytes));
  char* keys = reinterpret_cast<char*>(data + n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view k = key(i);
    if (!k.empty()) std::memcpy(keys, k.data(), k.size());
    new (&data[i]) Member(std::string_view(keys, k.size()), value(i));
    keys += k.size();
  }
  return data;
}

template <typename T>
void FreeElements(T* data, size_t n) {
  for (size_t i = 0; i < n; ++i) data[i].~T();
  ::operator delete(data);
}

// The elements' count is kept in 32 bits.
std::uint32_t ElementCount(size_t n) {
  if (n > UINT32_MAX) throw std::length_error("json: too many elements in a container");
  return static_cast<std::uint32_t>(n);
}

static_assert(sizeof(detail::Chars) == sizeof(Items) && sizeof(Items) == sizeof(Members));

}  // namespace

void Value::Own(std::string_view s) {
  // Short texts (keys' values, most numbers) are kept inside the value: no allocation.
  if (s.size() <= sizeof chars_) {
    if (!s.empty()) std::memcpy(static_cast<void*>(&chars_), s.data(), s.size());
    size_high_ = static_cast<std::uint16_t>(s.size());
    flags_ |= kInline;
    return;
  }
  char* copy = new char[s.size()];
  std::memcpy(copy, s.data(), s.size());
  SetChars(copy, s.size());
  flags_ |= kOwnsText;
}

// One node of a copy without its children. A container built in code gets as many null children
// (and its members' keys), which the copy fills in later; a parsed value shares the document,
// which never changes. *this is a fresh null value.
void Value::CopyNode(const Value& other) {
  flags_ = static_cast<std::uint8_t>(other.flags_ & ~(kOwnsSource | kOwnsText));
  size_high_ = other.size_high_;
  switch (other.type_) {
    case Type::Array:
      if (other.OwnsElements()) {
        items_.data_ =
            MakeElements<Value>(other.items_.size_, [](size_t, void* at) { new (at) Value(); });
        items_.size_ = other.items_.size_;
        type_ = Type::Array;
        return;
      }
      items_ = other.items_;
      break;
    case Type::Object:
      if (other.OwnsElements()) {
        const Member* from = other.members_.data_;
        members_.data_ = MakeMembers(
            other.members_.size_, [from](size_t i) { return from[i].first; },
            [](size_t) { return Value(); });
        members_.size_ = other.members_.size_;
        type_ = Type::Object;
        return;
      }
      members_ = other.members_;
      break;
    case Type::String:
    case Type::Number:
      if (other.flag(kOwnsText) || other.flag(kInline)) {
        flags_ &= ~kInline;
        Own(other.chars());
        type_ = other.type_;
        return;
      }
      chars_ = other.chars_;
      break;
    default:
      break;
  }
  type_ = other.type_;
  source_ = other.source_;
  // A copy may outlive the tree it came from: it holds the document itself.
  if (source_) {
    source_->Ref();
    flags_ |= kOwnsSource;
  }
}

Value::Value(const Value& other) : Value() {
  // Level by level with a list of pending pairs: the copy never recurses. A node's children exist
  // before their addresses are taken, so the addresses stay valid. Parsed containers are shared
  // whole, so only containers built in code have children to fill in.
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    dst->CopyNode(*src);
    if (src->type_ == Type::Array && dst->OwnsElements()) {
      for (size_t i = 0; i < src->items_.size_; ++i) {
        pending.emplace_back(&src->items_.data_[i], &dst->items_.data_[i]);
      }
    } else if (src->type_ == Type::Object && dst->OwnsElements()) {
      for (size_t i = 0; i < src->members_.size_; ++i) {
        pending.emplace_back(&src->members_.data_[i].second, &dst->members_.data_[i].second);
      }
    }
  }
}

Value::Value(Value&& other) noexcept
    : type_(other.type_), flags_(other.flags_), size_high_(other.size_high_) {
  // Every kind moves as its bytes: the text, the elements or the reference that keeps them.
  std::memcpy(static_cast<void*>(&chars_), &other.chars_, sizeof chars_);
  source_ = other.source_;
  other.type_ = Type::Null;
  other.flags_ = 0;
  other.size_high_ = 0;
  other.chars_ = {nullptr, 0};
  other.source_ = nullptr;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  Value taken(std::move(other));  // other may live inside *this
  this->~Value();
  new (this) Value(std::move(taken));
  return *this;
}

void Value::DestroyContainer() {
  if (!OwnsElements()) return;  // the document's, which the document takes apart
  // Shallow trees are taken apart by the elements' own destructors; from a depth of 64 on, the
  // children are taken apart one level at a time instead, so a deep value never exhausts the
  // stack.
  static thread_local int depth = 0;
  const auto has_children = [](const Value& v) {
    return v.OwnsElements() && ((v.type_ == Type::Array && v.items_.size_ != 0) ||
                                (v.type_ == Type::Object && v.members_.size_ != 0));
  };
  if (depth >= 64 && has_children(*this)) {
    std::vector<Value> pending;
    const auto take = [&](Value& v) {
      if (!has_children(v)) return;
      if (v.type_ == Type::Array) {
        for (size_t i = 0; i < v.items_.size_; ++i) {
          if (has_children(v.items_.data_[i])) pending.push_back(std::move(v.items_.data_[i]));
        }
      } else {
        for (size_t i = 0; i < v.members_.size_; ++i) {
          Value& child = v.members_.data_[i].second;
          if (has_children(child)) pending.push_back(std::move(child));
        }
      }
    };
    take(*this);
    while (!pending.empty()) {
      Value v = std::move(pending.back());
      pending.pop_back();
      take(v);
    }
  }
  ++depth;
  if (type_ == Type::Array) {
    FreeElements(items_.data_, items_.size_);
  } else {
    FreeElements(members_.data_, members_.size_);
  }
  --depth;
}

Value::~Value() {
  if (type_ == Type::Array || type_ == Type::Object) {
    DestroyContainer();
  } else if (flags_ & kOwnsText) {
    delete[] chars_.data;
  }
  if (flags_ & kOwnsSource) source_->Unref();
}

Value::Value(bool b) : Value() {
  type_ = Type::Bool;
  set(kTrue, b);
}
Value::Value(int64_t v) : Value() {
  char buf[24];
  Own(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  type_ = Type::Number;
}
Value::Value(uint64_t v) : Value() {
  char buf[24];
  Own(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  type_ = Type::Number;
}
Value::Value(double v) : Value() {
  Own(FormatNumber(v));
  type_ = Type::Number;
}
Value::Value(std::string_view s) : Value() {
  Own(s);
  type_ = Type::String;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.items_.size_ = ElementCount(items.size());
  v.items_.data_ = MakeElements<Value>(
      items.size(), [&items](size_t i, void* at) { new (at) Value(std::move(items[i])); });
  v.type_ = Type::Array;
  return v;
}

Value Value::Record() { return Record(std::vector<MemberInit>()); }

Value Value::Map() { return Map(std::vector<MemberInit>()); }

Value Value::Record(std::vector<MemberInit> members) {
  Value v;
  v.members_.size_ = ElementCount(members.size());
  v.members_.data_ = MakeMembers(
      members.size(), [&members](size_t i) { return std::string_view(members[i].first); },
      [&members](size_t i) -> Value&& { return std::move(members[i].second); });
  v.type_ = Type::Object;
  return v;
}

Value Value::Record(std::initializer_list<MemberInit> members) {
  Value v;
  v.members_.size_ = ElementCount(members.size());
  const MemberInit* from = members.begin();
  v.members_.data_ = MakeMembers(
      members.size(), [from](size_t i) { return std::string_view(from[i].first); },
      [from](size_t i) -> Value&& { return std::move(from[i].second); });
  v.type_ = Type::Object;
  return v;
}

Value Value::Map(std::initializer_list<MemberInit> members) {
  Value v = Record(members);
  v.set(kSorted, true);
  return v;
}

Value Value::Map(std::vector<MemberInit> members) {
  Value v = Record(std::move(members));
  v.set(kSorted, true);
  return v;
}

std::string_view Value::raw() const& {
  if (flag(kIsRaw)) return source_ ? source_->text() : std::string_view();
  if (!flag(kParsed)) return {};
  size_t start = 0;
  switch (type_) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return flag(kTrue) ? "true" : "false";
    case Type::Number:
      return chars();
    case Type::String:
      if (!flag(kDecoded)) {
        const std::string_view c = chars();
        return {c.data() - 1, c.size() + 2};  // the quotes around the bytes
      }
      start = detail::StartBefore(chars_.data);
      break;
    case Type::Array:
      start = detail::StartBefore(items_.data_);
      break;
    case Type::Object:
      start = detail::StartBefore(members_.data_);
      break;
  }
  const std::string_view t = source_->text();
  return t.substr(start, ValueEnd(t, start) - start);
}

std::optional<bool> Value::GetBool() const {
  if (type_ != Type::Bool) return std::nullopt;
  return flag(kTrue);
}

std::optional<std::string_view> Value::GetString() const& {
  if (type_ != Type::String) return std::nullopt;
  return chars();
}

std::optional<int64_t> Value::GetInt64() const {
  int64_t v = 0;
  if (type_ != Type::Number || !ParseInt64(chars(), &v)) return std::nullopt;
  return v;
}

std::optional<double> Value::GetDouble() const {
  double d = 0;
  if (type_ != Type::Number || !IsFiniteNumberText(chars()) || !ParseDouble(chars(), &d)) {
    return std::nullopt;
  }
  return d;
}

const Items* Value::GetArray() const& { return type_ == Type::Array ? &items_ : nullptr; }

const Members* Value::GetMembers() const& { return type_ == Type::Object ? &members_ : nullptr; }

const Value* Value::Get(std::string_view name) const& {
  if (type_ != Type::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

const Value* Value::Field(std::string_view name) const& {
  if (type_ != Type::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name || EqualFold(it->first, name)) return &it->second;
  }
  return nullptr;
}

bool DecodeString(const Value* v, std::string_view& out) {
  if (!v || v->IsNull()) return true;
  const std::optional<std::string_view> s = v->GetString();
  if (!s) return false;
  out = *s;
  return true;
}

bool DecodeString(const Value* v, std::string& out) {
  std::string_view view;
  if (!v || v->IsNull()) return true;
  if (!DecodeString(v, view)) return false;
  out = view;
  return true;
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Number:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "value";
}

bool DecodeObject(const Value* v, const Value*& out) {
  if (!v || v->IsNull()) return true;
  if (!v->IsObject()) return false;
  out = v;
  return true;
}

bool DecodeBool(const Value* v, bool& out) {
  if (!v || v->IsNull()) return true;
  const auto b = v->GetBool();
  if (!b) return false;
  out = *b;
  return true;
}

bool DecodeInt64(const Value* v, int64_t& out) {
  if (!v || v->IsNull()) return true;
  const auto i = v->GetInt64();
  if (!i) return false;
  out = *i;
  return true;
}

bool DecodeDouble(const Value* v, double& out) {
  if (!v || v->IsNull()) return true;
  const auto d = v->GetDouble();
  if (!d) return false;
  out = *d;
  return true;
}

}  // namespace brenlow::base::json
