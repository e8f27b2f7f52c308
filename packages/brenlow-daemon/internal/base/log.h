// The process-wide structured logger. One line per record on standard error:
//   2026/12/16 12:55:47 INFO job started job_id=abc provider=claude
// local date and time, level word, the message as it is, then key=value attributes separated by
// blanks. A key or value is %q-quoted when it is empty or holds a blank, "=", a quotation mark, a
// control character (DEL included), any Unicode space or other non-printable character, or invalid
// UTF-8 (a backslash alone does not count). The minimum level is INFO: DEBUG records are never
// written.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace brenlow::base::log {

enum class Level { Debug, Info, Warn, Error };

// A typed attribute value: text, integer, boolean, duration (printed form), list of texts
// (printed as [a b c]), or error (its message; "<nil>" for no error).
struct Attr {
  Attr(std::string_view k, std::string_view v);
  Attr(std::string_view k, const char* v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const std::string& v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, int v) : Attr(k, static_cast<long long>(v)) {}
  Attr(std::string_view k, long v) : Attr(k, static_cast<long long>(v)) {}
  Attr(std::string_view k, long long v);
  Attr(std::string_view k, unsigned v) : Attr(k, static_cast<unsigned long long>(v)) {}
  Attr(std::string_view k, unsigned long v) : Attr(k, static_cast<unsigned long long>(v)) {}
  Attr(std::string_view k, unsigned long long v);
  Attr(std::string_view k, bool v);
  Attr(std::string_view k, Duration v);
  Attr(std::string_view k, const std::vector<std::string>& v);
  Attr(std::string_view k, const Error& v);

  std::string key;
  std::string value;  // already printed, not yet quoted
};

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Debug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Info, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Warn, msg, attrs);
}
// Not named Error: inside this namespace that would hide base::Error.
inline void LogError(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Error, msg, attrs);
}

// The line for one record, without the date and time prefix and without the line feed:
// "INFO job started job_id=abc".
std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// Redirects the output (tests); a null sink restores standard error. Each call of the sink gets
// one whole line, line feed included; calls never overlap, so the sink must not log itself. On
// standard error each line goes out in one write, so lines of threads (and of child processes that
// share the stream) never interleave.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace brenlow::base::log
