// The parser: reads and checks a text, then builds its tree in one allocation.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/base/json.h"
#include "internal/base/json_internal.h"

namespace brenlow::base::json {

namespace {

constexpr size_t kMaxDepth = 10000;  // Go's limit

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// What a one-letter escape stands for, by the letter; 0 for \u and for letters that are no
// escape.
constexpr auto kUnescape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// How many bytes from p on are plain string content (no quote, backslash, control character or
// byte of a multi-byte sequence), sixteen at a time where the processor allows.
size_t PlainRun(const char* p, const char* end) {
  const char* q = p;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; end - q >= 16; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed compare: bytes >= 0x80 are negative, so "below space" takes them too.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stop)) return q - p + __builtin_ctz(mask);
  }
#endif
  for (; q < end; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return q - p;
}

// A stack of plain records for the parser's scratch: pushing is a store and a compare, and growing
// (rare once a thread's scratch has warmed up) is out of line.
template <typename T>
class Stack {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() { std::free(data_); }

  void push_back(const T& t) {
    if (size_ == capacity_) Grow();
    data_[size_++] = t;
  }
  void pop_back() { --size_; }
  T& back() { return data_[size_ - 1]; }
  T& operator[](size_t i) { return data_[i]; }
  const T* data() const { return data_; }
  T* data() { return data_; }
  size_t size() const { return size_; }
  // Room for n records in all, and a size of n (the records added are not written).
  void Reserve(size_t n) {
    while (capacity_ < n) Grow();
  }
  void Resize(size_t n) {
    Reserve(n);
    size_ = n;
  }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  // Gives the memory back when more than keep records were ever needed.
  void Trim(size_t keep) {
    if (capacity_ <= keep) return;
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  [[gnu::noinline]] void Grow() {
    const size_t capacity = capacity_ ? capacity_ * 2 : 64;
    void* grown = std::realloc(data_, capacity * sizeof(T));
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Parsing takes two passes. The first reads and checks the input and, when a tree is wanted,
// writes a token per value and per key in document order, with the number of elements of each
// container; the second makes the document's one allocation, of the exact size, and builds the
// tree in it. Containers are kept on explicit stacks, so nesting costs heap, not call stack. The
// scratch of both passes is kept per thread, so that a parse allocates nothing but the document
// and the strings too long to be stored inside their values.
class Parser {
 public:
  // A tree is built only when build is true; otherwise the input is only checked.
  Parser(std::string_view in, bool build) : in_(in), build_(build), sc_(scratch()) { sc_.Clear(); }
  ~Parser() { sc_.Clear(); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Reads and checks the whole input; false with err() on a fault.
  bool Scan() {
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (AtEnd()) return Eof();
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (sc_.open.size() >= kMaxDepth) return Fail(c, "exceeded max depth");
        const bool object = c == '{';
        if (build_) sc_.tokens.push_back(Token{pos_, 0, 0, object ? Type::Object : Type::Array});
        sc_.open.push_back(Open{sc_.tokens.size() - 1, 0, object});
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Eof();
        if (in_[pos_] != (object ? '}' : ']')) {
          if (object) {
            if (!Key()) return false;
          } else {
            ++sc_.open.back().count;
          }
          continue;
        }
        ++pos_;
        Close();
      } else if (!Scalar()) {
        return false;
      }
      // A value is complete: close containers as far as they end here.
      for (;;) {
        if (sc_.open.empty()) {
          SkipSpace();
          if (!AtEnd()) return Fail(in_[pos_], "after top-level value");
          return true;
        }
        const bool object = sc_.open.back().object;
        SkipSpace();
        if (AtEnd()) return Eof();
        const char d = in_[pos_];
        if (d == ',') {
          ++pos_;
          if (object) {
            SkipSpace();
            if (AtEnd()) return Eof();
            if (!Key()) return false;
          } else {
            ++sc_.open.back().count;
          }
          break;
        }
        if (d == (object ? '}' : ']')) {
          ++pos_;
          Close();
          continue;
        }
        return Fail(d, object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // The document of a scanned input, sized for its tree: its nodes, decoded strings and text.
  detail::Source* MakeSource() const {
    return detail::Source::Make(in_, nodes_size_,
                                std::string_view(sc_.decoded.data(), sc_.decoded.size()));
  }

  // Builds the tree of a scanned input in source (made by MakeSource), its top value in root, a
  // fresh null value that takes over the reference to source. Allocates nothing and cannot fail:
  // every node is written once, in document order.
  void Build(Value* root, detail::Source* source) {
    const char* text = source->text_data();
    char* nodes = source->nodes();
    const char* decoded = nodes + nodes_size_;
    Stack<Fill>& fill = sc_.fill;
    for (const Token *t = sc_.tokens.data(), *end = t + sc_.tokens.size(); t != end; ++t) {
      while (!fill.empty() && fill.back().left == 0) fill.pop_back();
      Value* v = root;
      if (!fill.empty()) {
        Fill& f = fill.back();
        --f.left;
        if (f.members) {
          Member* m = new (f.members++) Member(
              std::string_view(t->decoded ? decoded + t->data : text + t->data, t->size), Value());
          ++t;  // the member's value follows its key
          v = &m->second;
        } else {
          v = new (f.items++) Value();
        }
      }
      v->type_ = t->type;
      v->source_ = source;
      v->flags_ = Value::kParsed | (t->truth ? Value::kTrue : 0);
      switch (t->type) {
        case Type::String:
          v->SetChars(t->decoded ? decoded + t->data : text + t->data, t->size);
          if (t->decoded) v->flags_ |= Value::kDecoded;
          break;
        case Type::Number:
          v->SetChars(text + t->start, t->size);
          break;
        case Type::Object:
          std::memcpy(nodes, &t->start, sizeof t->start);
          nodes += sizeof t->start;
          v->members_.data_ = reinterpret_cast<Member*>(nodes);
          v->members_.size_ = static_cast<std::uint32_t>(t->size);
          nodes += t->size * sizeof(Member);
          if (t->size) fill.push_back(Fill{v->members_.data_, nullptr, t->size});
          break;
        case Type::Array:
          std::memcpy(nodes, &t->start, sizeof t->start);
          nodes += sizeof t->start;
          v->items_.data_ = reinterpret_cast<Value*>(nodes);
          v->items_.size_ = static_cast<std::uint32_t>(t->size);
          nodes += t->size * sizeof(Value);
          if (t->size) fill.push_back(Fill{nullptr, v->items_.data_, t->size});
          break;
        default:
          break;
      }
    }
    root->flags_ |= Value::kOwnsSource;
  }

  Error err() const { return err_; }

 private:
  // A value or an object key. Strings: their decoded bytes are at data in the input, or in the
  // scratch buffer when decoding changed them. Numbers: the literal's length. Containers: the
  // number of their elements.
  struct Token {
    size_t start;  // where the value starts in the input
    size_t size;
    size_t data = 0;
    Type type;
    bool decoded = false;
    bool truth = false;
  };
  // An open container of the first pass, and the token that says how many elements it has.
  struct Open {
    size_t token;
    size_t count;
    bool object;
  };
  // A container of the second pass whose elements are being filled in.
  struct Fill {
    Member* members;
    Value* items;
    size_t left;
  };

  struct Scratch {
    Stack<Token> tokens;
    Stack<Open> open;
    Stack<Fill> fill;
    Stack<char> decoded;
    void Clear() {
      tokens.clear();
      open.clear();
      fill.clear();
      decoded.clear();
      // A huge document's scratch is not kept for the rest of the thread's life.
      constexpr size_t kKeep = 4096;
      tokens.Trim(kKeep);
      open.Trim(kKeep);
      fill.Trim(kKeep);
      decoded.Trim(16 * kKeep);
    }
  };

  static Scratch& scratch() {
    static thread_local Scratch s;
    return s;
  }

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

  // The innermost container ends at pos_: its token learns how many elements it has.
  void Close() {
    const Open o = sc_.open.back();
    sc_.open.pop_back();
    if (!build_) return;
    // The elements' count is kept in 32 bits; a container with more could not be held anyway.
    if (o.count > UINT32_MAX) throw std::length_error("json: too many elements in a container");
    sc_.tokens[o.token].size = o.count;
    nodes_size_ += sizeof(size_t) + o.count * (o.object ? sizeof(Member) : sizeof(Value));
  }

  // An object key and its colon; pos_ is at the key's first character.
  bool Key() {
    if (in_[pos_] != '"') return Fail(in_[pos_], "looking for beginning of object key string");
    ++sc_.open.back().count;
    if (!String(true)) return false;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (in_[pos_] != ':') return Fail(in_[pos_], "after object key");
    ++pos_;
    return true;
  }

  bool Scalar() {
    const size_t start = pos_;
    const char c = in_[pos_];
    if (c == '"') return String(false);
    if (c == '-' || IsDigit(c)) {
      if (!Number()) return false;
      if (build_) sc_.tokens.push_back(Token{start, pos_ - start, 0, Type::Number});
      return true;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (in_.compare(pos_, word.size(), word) == 0) {
        pos_ += word.size();
      } else {
        for (size_t k = 1; k < word.size(); ++k) {
          ++pos_;
          if (AtEnd()) return Eof();
          if (in_[pos_] != word[k]) {
            return Fail(in_[pos_], fmt::format("in literal {} (expecting '{}')", word, word[k]));
          }
        }
      }
      if (build_) {
        sc_.tokens.push_back(
            Token{start, 0, 0, c == 'n' ? Type::Null : Type::Bool, false, c == 't'});
      }
      return true;
    }
    return Fail(c, "looking for beginning of value");
  }

  void Digits() {
    while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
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

  // Decoded string bytes, appended straight into the scratch buffer's memory, which grows ahead
  // without being written; the buffer's size is set at the end. A null sink only validates.
  class Sink {
   public:
    explicit Sink(Stack<char>* s) : s_(s), base_(s ? s->size() : 0), w_(base_) {}
    size_t base() const { return base_; }
    size_t written() const { return w_ - base_; }
    void Reserve(size_t n) {
      if (w_ + n > s_->capacity()) s_->Reserve(w_ + n);
    }
    void Append(const char* p, size_t n) {
      if (!s_ || n == 0) return;
      Reserve(n);
      std::memcpy(s_->data() + w_, p, n);
      w_ += n;
    }
    void Put(char c) {
      if (!s_) return;
      Reserve(1);
      s_->data()[w_++] = c;
    }
    void Rune(char32_t r) {
      if (!s_) return;
      Reserve(4);
      char* o = s_->data() + w_;
      if (r < 0x80) {
        o[0] = static_cast<char>(r);
        w_ += 1;
      } else if (r < 0x800) {
        o[0] = static_cast<char>(0xC0 | r >> 6);
        o[1] = static_cast<char>(0x80 | (r & 0x3F));
        w_ += 2;
      } else if (r < 0x10000) {
        o[0] = static_cast<char>(0xE0 | r >> 12);
        o[1] = static_cast<char>(0x80 | (r >> 6 & 0x3F));
        o[2] = static_cast<char>(0x80 | (r & 0x3F));
        w_ += 3;
      } else {
        o[0] = static_cast<char>(0xF0 | r >> 18);
        o[1] = static_cast<char>(0x80 | (r >> 12 & 0x3F));
        o[2] = static_cast<char>(0x80 | (r >> 6 & 0x3F));
        o[3] = static_cast<char>(0x80 | (r & 0x3F));
        w_ += 4;
      }
    }
    void Finish() {
      if (s_) s_->Resize(w_);
    }

   private:
    Stack<char>* s_;
    size_t base_;
    size_t w_;
  };

  // A string literal at pos_ (the opening quote), and its token when building. A value's decoded
  // bytes follow where it starts in the text (for raw()); a key needs no raw text.
  bool String(bool key) {
    const size_t start = pos_;
    ++pos_;
    const char* end = in_.data() + in_.size();
    size_t run = PlainRun(in_.data() + pos_, end);
    if (pos_ + run < in_.size() && in_[pos_ + run] == '"') {
      // The common case: nothing to decode, the bytes are read where they are.
      if (build_) sc_.tokens.push_back(Token{start, run, pos_, Type::String});
      pos_ += run + 1;
      return true;
    }
    if (build_ && !key) {
      const size_t at = sc_.decoded.size();
      sc_.decoded.Resize(at + sizeof start);
      std::memcpy(sc_.decoded.data() + at, &start, sizeof start);
    }
    Sink sink(build_ ? &sc_.decoded : nullptr);
    size_t chunk = pos_;
    pos_ += run;
    for (;;) {
      if (AtEnd()) return Eof();
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        sink.Append(in_.data() + chunk, pos_ - chunk);
        sink.Finish();
        if (build_) {
          sc_.tokens.push_back(Token{start, sink.written(), sink.base(), Type::String, true});
        }
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        sink.Append(in_.data() + chunk, pos_ - chunk);
        // The common escapes inline; surrogates and faults through Escape.
        const char plain =
            pos_ + 1 < in_.size() ? kUnescape[static_cast<unsigned char>(in_[pos_ + 1])] : 0;
        int hex = -1;
        if (plain) {
          sink.Put(plain);
          pos_ += 2;
        } else if (pos_ + 1 < in_.size() && in_[pos_ + 1] == 'u' && (hex = Hex4(pos_ + 2)) >= 0 &&
                   (hex < 0xD800 || hex >= 0xE000)) {
          sink.Rune(static_cast<char32_t>(hex));  // surrogates go through Escape
          pos_ += 6;
        } else if (!Escape(sink)) {
          return false;
        }
        chunk = pos_;
      } else {
        const Rune r = DecodeRune(in_, pos_);
        if (IsInvalid(r)) {
          sink.Append(in_.data() + chunk, pos_ - chunk);
          sink.Rune(kReplacement);
          chunk = ++pos_;
        } else {
          pos_ += r.n;
        }
      }
      pos_ += PlainRun(in_.data() + pos_, end);
    }
  }

  // An escape at pos_ (the backslash).
  bool Escape(Sink& out) {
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
      out.Put(plain);
      ++pos_;
      return true;
    }
    ++pos_;
    char32_t r = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (AtEnd()) return Eof();
      const int h = HexValue(in_[pos_]);
      if (h < 0) return Fail(in_[pos_], "in \\u hexadecimal character escape");
      r = r << 4 | static_cast<char32_t>(h);
      ++pos_;
    }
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
    out.Rune(r);
    return true;
  }

  std::string_view in_;
  bool build_;
  Scratch& sc_;
  size_t pos_ = 0;
  size_t nodes_size_ = 0;  // of the document's nodes (see detail::Source)
  Error err_;
};

Value Value::Raw(std::string text) {
  Value v;
  Parser parser(text, true);
  if (parser.Scan()) {
    parser.Build(&v, parser.MakeSource());
    v.set(kRawValid, true);  // v holds the document now
  } else {
    v.source_ = detail::Source::Make(text, 0, {});
    v.set(kOwnsSource, true);
  }
  v.set(kIsRaw, true);
  v.set(kParsed, false);
  return v;
}

Result<Value> Parse(std::string_view text) {
  Parser parser(text, true);
  Result<Value> r;
  if (!parser.Scan()) {
    r.err = parser.err();
    return r;
  }
  parser.Build(&r.value, parser.MakeSource());
  return r;
}

bool Valid(std::string_view text) {
  Parser parser(text, false);
  return parser.Scan();
}

}  // namespace brenlow::base::json
