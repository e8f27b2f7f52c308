#include "internal/base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/base/text.h"

namespace brenlow::base::json {

namespace detail {

// A parsed document in one allocation: this header, the nodes (each container's members or items,
// after the offset where the container starts in the text), the strings that decoding changed
// (a value's after the offset where it starts in the text; a key's alone), then the received
// text. The values of the tree point into it and own nothing, so taking it apart is one free.
struct Source {
  std::atomic<size_t> refs{1};
  size_t text_offset = 0;  // from the end of this header
  size_t size = 0;         // of the text

  char* nodes() { return reinterpret_cast<char*>(this + 1); }
  const char* text_data() const { return reinterpret_cast<const char*>(this + 1) + text_offset; }
  std::string_view text() const { return {text_data(), size}; }

  // nodes_size must keep the nodes aligned (a multiple of 8); decoded is copied after them.
  static Source* Make(std::string_view text, size_t nodes_size, std::string_view decoded) {
    static_assert(alignof(Member) <= alignof(Source) && alignof(Value) <= alignof(Source) &&
                  sizeof(Source) % alignof(Member) == 0 && sizeof(Member) % 8 == 0 &&
                  sizeof(Value) % 8 == 0);
    void* memory = ::operator new(sizeof(Source) + nodes_size + decoded.size() + text.size());
    auto* s = new (memory) Source;
    s->text_offset = nodes_size + decoded.size();
    s->size = text.size();
    if (!decoded.empty()) std::memcpy(s->nodes() + nodes_size, decoded.data(), decoded.size());
    if (!text.empty()) std::memcpy(const_cast<char*>(s->text_data()), text.data(), text.size());
    return s;
  }
  void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~Source();
      ::operator delete(this);
    }
  }
};

// Where a container or a decoded string starts in the text: stored just before its elements or
// its bytes.
inline size_t StartBefore(const void* p) {
  size_t start;
  std::memcpy(&start, static_cast<const char*>(p) - sizeof start, sizeof start);
  return start;
}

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

template <typename Out>
void AppendUnicodeEscape(Out& out, unsigned v) {
  out += "\\u";
  out += kHex[v >> 12 & 0xF];
  out += kHex[v >> 8 & 0xF];
  out += kHex[v >> 4 & 0xF];
  out += kHex[v & 0xF];
}

// How many bytes from p on a string writes as they are (printable ASCII other than the quote, the
// backslash, "<", ">" and "&"), sixteen at a time where the processor allows.
size_t SafeRun(const char* p, const char* end) {
  const char* q = p;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; end - q >= 16; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed compare: bytes >= 0x80 are negative, so "below space" takes them too.
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))),
        _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space)));
    if (const int mask = _mm_movemask_epi8(stop)) return q - p + __builtin_ctz(mask);
  }
#endif
  for (; q < end; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
  }
  return q - p;
}

// Stands in for the output string to measure what a write would append.
struct ByteCounter {
  size_t n = 0;
  void operator+=(char) { ++n; }
  void operator+=(std::string_view s) { n += s.size(); }
  void append(std::string_view, size_t, size_t count) { n += count; }
};

// Go's encodeState.string with HTML escaping (the escapes of Go before \b and \f got short forms),
// into a string or a ByteCounter. Flattened: the writer calls it for every key and string, and
// its appends must stay inline.
template <typename Out>
[[gnu::flatten]] void WriteQuoted(Out& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  const char* end = s.data() + s.size();
  for (size_t i = 0;;) {
    i += SafeRun(s.data() + i, end);
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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

void AppendQuoted(std::string& out, std::string_view s) { WriteQuoted(out, s); }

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
bool IsFiniteNumberText(std::string_view t) {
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

void AppendString(std::string& out, std::string_view s) { AppendQuoted(out, s); }

size_t StringSize(std::string_view s) {
  ByteCounter n;
  WriteQuoted(n, s);
  return n.n;
}

namespace {

// Stands in for the output string to leave out the opening quote, the first byte WriteQuoted
// writes.
struct WithoutOpeningQuote {
  std::string& out;
  bool opened = false;
  void operator+=(char c) {
    if (opened) out += c;
    opened = true;
  }
  void operator+=(std::string_view s) { out += s; }
  void append(std::string_view s, size_t pos, size_t count) { out.append(s, pos, count); }
};

}  // namespace

void AppendStringContent(std::string& out, std::string_view s) {
  WithoutOpeningQuote w{out};
  WriteQuoted(w, s);
  out.pop_back();  // the closing quote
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
