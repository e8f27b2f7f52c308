/*
 * Derives the state folder path from the HOME variable alone, so each call follows HOME as it is
 * then.
 */
#include "internal/state/state.h"

#include "internal/sys/process.h"

namespace brenlow::state {

base::Result<std::string> Dir() {
  const std::string home = sys::Getenv("HOME").value_or("");
  if (home.empty()) return {{}, base::New("$HOME is not defined")};
  return {sys::CleanPath(home + "/.velmora"), {}};
}

}  // namespace brenlow::state
