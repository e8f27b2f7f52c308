#include "internal/base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "internal/base/io.h"
#include "internal/base/text.h"

namespace brenlow::base::log {
namespace {

struct Output {
  std::mutex mu;
  std::function<void(std::string_view)> sink;  // empty: standard error
};

// Never destroyed, so threads still logging while the process exits find it intact.
Output& TheOutput() {
  static Output* out = new Output;
  return *out;
}

// Blank, "=", quotation mark, control characters (DEL and the C1 controls included), Unicode
// spaces, other non-printable characters and invalid UTF-8 force quoting; a backslash does not.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == 0xFFFD || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// "2026/12/16 12:55:47 " in local time.
std::string TimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

Attr::Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
Attr::Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
Attr::Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
Attr::Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
Attr::Attr(std::string_view k, Duration v) : key(k), value(FormatDuration(v)) {}
Attr::Attr(std::string_view k, const std::vector<std::string>& v)
    : key(k), value("[" + Join(v, " ") + "]") {}
Attr::Attr(std::string_view k, const Error& v)
    : key(k), value(v ? v.Message() : std::string("<nil>")) {}

std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out(LevelWord(level));
  out += ' ';
  out += msg;
  for (const Attr& a : attrs) {
    out += ' ';
    AppendText(out, a.key);
    out += '=';
    AppendText(out, a.value);
  }
  return out;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::Info) return;
  std::string line = TimePrefix() + FormatRecord(level, msg, attrs);
  // A message that already ends the line gets no second line feed.
  if (line.back() != '\n') line += '\n';
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  if (out.sink) {
    out.sink(line);
  } else {
    (void)WriteFull(STDERR_FILENO, line);  // a failure has nowhere left to be reported
  }
}

void SetSink(std::function<void(std::string_view line)> sink) {
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  out.sink = std::move(sink);
}

}  // namespace brenlow::base::log
