#include "internal/base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "internal/base/text.h"

namespace brenlow::base::json {

namespace detail {

// The text of a parsed object or array, cut from the shared input when first asked for.
struct LazyRaw {
  std::shared_ptr<const std::string> source;
  size_t offset = 0;
  size_t length = 0;
  std::once_flag once;
  std::string text;

  const std::string& Get() {
    std::call_once(once, [this] {
      text.assign(*source, offset, length);
      source.reset();
    });
    return text;
  }
};

}  // namespace detail

namespace {

constexpr size_t kMaxDepth = 10000;  // Go's limit
constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t r;
  size_t n;
};

// One rune at s[i] as Go's utf8.DecodeRune reads it: an invalid or truncated sequence is
// (U+FFFD, 1), so each bad byte is replaced on its own.
Rune DecodeRune(std::string_view s, size_t i) {
  const DecodedRune d = base::DecodeRune(s.substr(i));
  return {d.rune, d.size};
}

bool IsInvalid(const Rune& r) { return r.r == kReplacement && r.n == 1; }

// The offending byte in an error message, as Go's decoder shows it.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return R"('\'')";
    case '"':
      return R"('"')";
    case '\\':
      return R"('\\')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return std::string{'\'', static_cast<char>(c), '\''};
  // Go quotes the byte as the rune U+0080..U+00FF; the C1 controls, no-break space and soft hyphen
  // are not printable.
  if (c < 0xA1 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  AppendRune(s, c);
  return s + "'";
}

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[v >> 12 & 0xF];
  out += kHex[v >> 8 & 0xF];
  out += kHex[v >> 4 & 0xF];
  out += kHex[v & 0xF];
}

// Go's encodeState.string with HTML escaping (the escapes of Go before \b and \f got short forms).
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendUnicodeEscape(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (IsInvalid(r) || r.r == 0x2028 || r.r == 0x2029) {
      out.append(s, start, i - start);
      AppendUnicodeEscape(out, IsInvalid(r) ? 0xFFFD : r.r);
      start = i + r.n;
    }
    i += r.n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// The double of a valid number literal; false when it lies beyond the double range (Go's
// strconv.ParseFloat fails there, while numbers too small to represent read as zero).
bool ParseDouble(std::string_view lit, double* out) {
  double d = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc() && p == lit.data() + lit.size()) {
    *out = d;
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  const std::string copy(lit);
  d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return false;
  *out = d;
  return true;
}

bool ParseInt64(std::string_view lit, int64_t* out) {
  if (lit.empty()) return false;
  size_t digits = lit[0] == '-' ? 1 : 0;
  if (digits == lit.size()) return false;
  for (size_t i = digits; i < lit.size(); ++i) {
    if (!IsDigit(lit[i])) return false;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || p != lit.data() + lit.size()) return false;
  *out = v;
  return true;
}

// False for the texts of NaN and the infinities that Value(double) holds.
bool IsFiniteNumberText(const std::string& t) {
  const size_t first = !t.empty() && t[0] == '-' ? 1 : 0;
  return first < t.size() && IsDigit(t[first]);
}

// The shortest round-trip digits of a finite double in scientific form ("1.5e+20").
std::string_view Scientific(double d, char (&buf)[64]) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return {buf, static_cast<size_t>(end - buf)};
}

// The decimal exponent of a Scientific text.
int Exponent(std::string_view sci) {
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  return exp;
}

// The shortest round-trip digits in plain notation, padded with zeros as Go's 'f' format with
// precision -1 (std::to_chars' fixed form would print every digit of a large double).
std::string Plain(double d) {
  char buf[64];
  const std::string_view sci = Scientific(d, buf);
  const int exp = Exponent(sci);
  std::string digits;
  std::string sign;
  for (char c : sci.substr(0, sci.find('e'))) {
    if (c == '-') sign = "-";
    if (IsDigit(c)) digits += c;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) return sign + "0." + std::string(-exp - 1, '0') + digits;
  if (exp + 1 >= n) return sign + digits + std::string(exp + 1 - n, '0');
  return sign + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
}

}  // namespace

// One pass over the input; containers are kept on an explicit stack, so nesting costs heap, not
// call stack.
class Parser {
 public:
  Parser(std::string_view in, bool build, std::shared_ptr<const std::string> source)
      : in_(in), build_(build), source_(std::move(source)) {}

  bool Run(Value* root) {
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (AtEnd()) return Eof();
      Value v;
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (stack_.size() >= kMaxDepth) return Fail(c, "exceeded max depth");
        stack_.push_back(Frame{});
        Frame& f = stack_.back();
        f.start = pos_++;
        if (build_) f.v.type_ = c == '{' ? Type::Object : Type::Array;
        f.object = c == '{';
        SkipSpace();
        if (AtEnd()) return Eof();
        if (in_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          v = Close();
        } else if (c == '[') {
          continue;
        } else if (!Key(f)) {
          return false;
        } else {
          continue;
        }
      } else if (!Scalar(&v)) {
        return false;
      }
      // v is complete: hand it to its container and close containers as far as they end here.
      for (;;) {
        if (stack_.empty()) {
          SkipSpace();
          if (!AtEnd()) return Fail(in_[pos_], "after top-level value");
          if (build_) *root = std::move(v);
          return true;
        }
        Frame& f = stack_.back();
        if (build_) {
          if (f.object) {
            f.v.members_.emplace_back(std::move(f.key), std::move(v));
          } else {
            f.v.items_.push_back(std::move(v));
          }
        }
        SkipSpace();
        if (AtEnd()) return Eof();
        const char d = in_[pos_];
        if (d == ',') {
          ++pos_;
          if (f.object) {
            SkipSpace();
            if (AtEnd()) return Eof();
            if (!Key(f)) return false;
          }
          break;
        }
        if (d == (f.object ? '}' : ']')) {
          ++pos_;
          v = Close();
          continue;
        }
        return Fail(d, f.object ? "after object key:value pair" : "after array element");
      }
    }
  }

  Error err() const { return err_; }

 private:
  struct Frame {
    Value v;
    size_t start = 0;
    bool object = false;
    std::string key;
  };

  bool AtEnd() const { return pos_ >= in_.size(); }
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }
  bool Eof() {
    err_ = MakeError<SyntaxError>("unexpected end of JSON input", in_.size());
    return false;
  }
  bool Fail(char c, std::string_view context) {
    err_ = MakeError<SyntaxError>(
        fmt::format("invalid character {} {}", QuoteChar(static_cast<unsigned char>(c)), context),
        pos_);
    return false;
  }

  Value Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (build_) {
      f.v.parsed_ = true;
      f.v.lazy_ = std::make_shared<detail::LazyRaw>();
      f.v.lazy_->source = source_;
      f.v.lazy_->offset = f.start;
      f.v.lazy_->length = pos_ - f.start;
    }
    return std::move(f.v);
  }

  // An object key and its colon; pos_ is at the key's first character.
  bool Key(Frame& f) {
    if (in_[pos_] != '"') return Fail(in_[pos_], "looking for beginning of object key string");
    f.key.clear();
    if (!String(build_ ? &f.key : nullptr)) return false;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (in_[pos_] != ':') return Fail(in_[pos_], "after object key");
    ++pos_;
    return true;
  }

  bool Scalar(Value* v) {
    const size_t start = pos_;
    const char c = in_[pos_];
    if (c == '"') {
      if (!String(build_ ? &v->text_ : nullptr)) return false;
      if (build_) {
        v->type_ = Type::String;
        v->raw_.assign(in_, start, pos_ - start);
      }
    } else if (c == '-' || IsDigit(c)) {
      if (!Number()) return false;
      if (build_) {
        v->type_ = Type::Number;
        v->text_.assign(in_, start, pos_ - start);
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      for (size_t k = 1; k < word.size(); ++k) {
        ++pos_;
        if (AtEnd()) return Eof();
        if (in_[pos_] != word[k]) {
          return Fail(in_[pos_], fmt::format("in literal {} (expecting '{}')", word, word[k]));
        }
      }
      ++pos_;
      if (build_) {
        v->type_ = c == 'n' ? Type::Null : Type::Bool;
        v->bool_ = c == 't';
      }
    } else {
      return Fail(c, "looking for beginning of value");
    }
    v->parsed_ = build_;
    return true;
  }

  bool Digits() {
    while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    return true;
  }

  bool Number() {
    if (in_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(in_[pos_])) return Fail(in_[pos_], "in numeric literal");
    }
    if (in_[pos_++] != '0') Digits();
    if (!AtEnd() && in_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(in_[pos_])) return Fail(in_[pos_], "after decimal point in numeric literal");
      Digits();
    }
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (AtEnd()) return Eof();
      if (in_[pos_] == '+' || in_[pos_] == '-') {
        ++pos_;
        if (AtEnd()) return Eof();
      }
      if (!IsDigit(in_[pos_])) return Fail(in_[pos_], "in exponent of numeric literal");
      Digits();
    }
    return true;
  }

  // Four hex digits at p, or -1 when they are not all there.
  int Hex4(size_t p) const {
    if (p + 4 > in_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = HexValue(in_[p + k]);
      if (h < 0) return -1;
      v = v << 4 | h;
    }
    return v;
  }

  // A string literal at pos_ (the opening quote); decoded into out unless out is null.
  bool String(std::string* out) {
    ++pos_;
    size_t chunk = pos_;
    const auto flush = [&] {
      if (out) out->append(in_, chunk, pos_ - chunk);
    };
    for (;;) {
      if (AtEnd()) return Eof();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        flush();
        if (!Escape(out)) return false;
        chunk = pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const Rune r = DecodeRune(in_, pos_);
      if (IsInvalid(r)) {
        flush();
        if (out) AppendRune(*out, kReplacement);
        chunk = ++pos_;
        continue;
      }
      pos_ += r.n;
    }
  }

  // An escape at pos_ (the backslash).
  bool Escape(std::string* out) {
    ++pos_;
    if (AtEnd()) return Eof();
    const char e = in_[pos_];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return Fail(e, "in string escape code");
    }
    if (plain) {
      if (out) *out += plain;
      ++pos_;
      return true;
    }
    ++pos_;
    for (size_t k = 0; k < 4; ++k) {
      if (AtEnd()) return Eof();
      if (HexValue(in_[pos_]) < 0) return Fail(in_[pos_], "in \\u hexadecimal character escape");
      ++pos_;
    }
    auto r = static_cast<char32_t>(Hex4(pos_ - 4));
    if (r >= 0xD800 && r < 0xE000) {
      // A pair takes the next \u escape when that is a low surrogate; anything else makes this
      // one U+FFFD and the next escape is read on its own.
      const int lo =
          (r < 0xDC00 && pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u')
              ? Hex4(pos_ + 2)
              : -1;
      if (lo >= 0xDC00 && lo < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
        pos_ += 6;
      } else {
        r = kReplacement;
      }
    }
    if (out) AppendRune(*out, r);
    return true;
  }

  std::string_view in_;
  bool build_;
  std::shared_ptr<const std::string> source_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  Error err_;
};

namespace detail {

struct Codec {
  enum class Mode { kWrite, kAsAny };

  struct Frame {
    const Value* v;
    std::vector<const Member*> order;  // objects
    size_t next = 0;
  };

  // Members in writing order: as given, or sorted by key in byte order keeping the last of equal
  // keys (a map holds each key once).
  static std::vector<const Member*> Order(const Value& v, bool sorted) {
    std::vector<const Member*> order;
    order.reserve(v.members_.size());
    for (const Member& m : v.members_) order.push_back(&m);
    if (!sorted) return order;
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
    if (v.is_raw_) {
      if (!v.raw_valid_) {
        Result<Value> p = Parse(v.raw_);
        Fault(err, Errorf("json: error calling MarshalJSON for type json.RawMessage: {}",
                          p.err.Message()));
        out += "null";
        return;
      }
      if (mode == Mode::kWrite) {
        AppendCompactValid(out, v.raw_);
        return;
      }
    }
    switch (v.type_) {
      case Type::Null:
        out += "null";
        return;
      case Type::Bool:
        out += v.bool_ ? "true" : "false";
        return;
      case Type::String:
        AppendQuoted(out, v.text_);
        return;
      case Type::Number:
        if (!IsFiniteNumberText(v.text_)) {
          Fault(err, Errorf("json: unsupported value: {}", v.text_));
          out += "null";
        } else if (mode == Mode::kAsAny) {
          double d = 0;
          if (!ParseDouble(v.text_, &d)) {
            Fault(err, Errorf("json: cannot unmarshal number {} into Go value of type float64",
                              v.text_));
            out += "null";
          } else {
            out += FormatNumber(d);
          }
        } else {
          out += v.text_;
        }
        return;
      case Type::Array:
        out += '[';
        stack.push_back(Frame{&v, {}, 0});
        return;
      case Type::Object:
        out += '{';
        stack.push_back(Frame{&v, Order(v, v.sorted_ || mode == Mode::kAsAny), 0});
        return;
    }
  }

  static void Write(std::string& out, const Value& root, Mode mode, Error* err) {
    std::vector<Frame> stack;
    Open(out, root, mode, stack, err);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const bool object = f.v->type_ == Type::Object;
      const size_t count = object ? f.order.size() : f.v->items_.size();
      if (f.next == count) {
        out += object ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      const Value* child;
      if (object) {
        const Member* m = f.order[f.next];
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

Value::~Value() {
  if (items_.empty() && members_.empty()) return;
  // Children are taken apart one level at a time, so a deep value never recurses.
  std::vector<Value> pending;
  const auto take = [&pending](Value& v) {
    for (Value& item : v.items_) {
      if (!item.items_.empty() || !item.members_.empty()) pending.push_back(std::move(item));
    }
    for (Member& m : v.members_) {
      if (!m.second.items_.empty() || !m.second.members_.empty()) {
        pending.push_back(std::move(m.second));
      }
    }
    v.items_.clear();
    v.members_.clear();
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

Value::Value(const Value& o) {
  // Level by level with a list of pending pairs: the copy never recurses. Each node's children
  // are sized before their addresses are taken, so the addresses stay valid.
  std::vector<std::pair<const Value*, Value*>> pending{{&o, this}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    dst->type_ = src->type_;
    dst->bool_ = src->bool_;
    dst->sorted_ = src->sorted_;
    dst->is_raw_ = src->is_raw_;
    dst->parsed_ = src->parsed_;
    dst->raw_valid_ = src->raw_valid_;
    dst->text_ = src->text_;
    dst->raw_ = src->raw_;
    dst->lazy_ = src->lazy_;
    dst->items_.resize(src->items_.size());
    for (size_t i = 0; i < src->items_.size(); ++i) {
      pending.emplace_back(&src->items_[i], &dst->items_[i]);
    }
    dst->members_.resize(src->members_.size());
    for (size_t i = 0; i < src->members_.size(); ++i) {
      dst->members_[i].first = src->members_[i].first;
      pending.emplace_back(&src->members_[i].second, &dst->members_[i].second);
    }
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

Value::Value(bool b) : type_(Type::Bool), bool_(b) {}
Value::Value(int64_t v) : type_(Type::Number), text_(std::to_string(v)) {}
Value::Value(uint64_t v) : type_(Type::Number), text_(std::to_string(v)) {}
Value::Value(double v) : type_(Type::Number), text_(FormatNumber(v)) {}
Value::Value(std::string s) : type_(Type::String), text_(std::move(s)) {}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Record(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

Value Value::Map(std::vector<Member> members) {
  Value v = Record(std::move(members));
  v.sorted_ = true;
  return v;
}

Value Value::Raw(std::string text) {
  Value v;
  if (Result<Value> p = Parse(text); p.ok()) {
    v = std::move(p.value);
    v.raw_valid_ = true;
  }
  v.is_raw_ = true;
  v.parsed_ = false;
  v.lazy_.reset();
  v.raw_ = std::move(text);
  return v;
}

const std::string& Value::raw() const {
  static const std::string kNull = "null", kTrue = "true", kFalse = "false";
  if (lazy_) return lazy_->Get();
  if (parsed_) {
    switch (type_) {
      case Type::Null:
        return kNull;
      case Type::Bool:
        return bool_ ? kTrue : kFalse;
      case Type::Number:
        return text_;
      default:
        break;
    }
  }
  return raw_;
}

std::optional<bool> Value::GetBool() const {
  if (type_ != Type::Bool) return std::nullopt;
  return bool_;
}

const std::string* Value::GetString() const { return type_ == Type::String ? &text_ : nullptr; }

std::optional<int64_t> Value::GetInt64() const {
  int64_t v = 0;
  if (type_ != Type::Number || !ParseInt64(text_, &v)) return std::nullopt;
  return v;
}

std::optional<double> Value::GetDouble() const {
  double d = 0;
  if (type_ != Type::Number || !IsFiniteNumberText(text_) || !ParseDouble(text_, &d)) {
    return std::nullopt;
  }
  return d;
}

const std::vector<Value>* Value::GetArray() const {
  return type_ == Type::Array ? &items_ : nullptr;
}

const std::vector<Member>* Value::GetMembers() const {
  return type_ == Type::Object ? &members_ : nullptr;
}

const Value* Value::Get(std::string_view name) const {
  if (type_ != Type::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

const Value* Value::Field(std::string_view name) const {
  if (type_ != Type::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name || EqualFold(it->first, name)) return &it->second;
  }
  return nullptr;
}

Result<Value> Parse(std::string_view text) {
  auto source = std::make_shared<const std::string>(text);
  Parser parser(*source, true, source);
  Result<Value> r;
  if (!parser.Run(&r.value)) {
    r.value = Value();
    r.err = parser.err();
  }
  return r;
}

bool Valid(std::string_view text) {
  Parser parser(text, false, nullptr);
  return parser.Run(nullptr);
}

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

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string Compact(std::string_view text) {
  std::string out;
  if (!Valid(text)) return out;
  out.reserve(text.size());
  AppendCompactValid(out, text);
  return out;
}

std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  const double a = std::fabs(d);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return Plain(d);
  char buf[64];
  std::string s(Scientific(d, buf));
  // Go writes e-07 as e-7.
  const size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

std::string FormatGeneral(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const std::string_view sci = Scientific(d, buf);
  const int exp = Exponent(sci);
  if (exp < -4 || exp >= 6) return std::string(sci);
  return Plain(d);
}

bool DecodeString(const Value* v, std::string& out) {
  if (!v || v->IsNull()) return true;
  const std::string* s = v->GetString();
  if (!s) return false;
  out = *s;
  return true;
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
