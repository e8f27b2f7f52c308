// Turning SIGINT and SIGTERM into the cancellation of a context.
#pragma once

#include <functional>
#include <initializer_list>
#include <utility>

#include "internal/base/context.h"

namespace brenlow::daemon {

// A context derived from parent that the first of the given signals cancels. From the call on,
// those signals no longer end the process: the first cancels the context and later ones are
// absorbed. The returned release function cancels the context and gives the signals back their
// default action; it is idempotent and may be called from any thread. Only one such context may
// be live at a time.
//
// When last_words is given, a signal that arrives after the release still ends the process by
// its default action, but last_words runs first, in the signal handler: it must be
// async-signal-safe.
std::pair<base::Context, std::function<void()>> NotifyContext(const base::Context& parent,
                                                              std::initializer_list<int> signals,
                                                              void (*last_words)() = nullptr);

}  // namespace brenlow::daemon
