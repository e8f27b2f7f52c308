// The daemon's per-user state folder: ".velmora" in the home folder.
#pragma once

#include <string>

#include "internal/base/errors.h"

namespace brenlow::state {

// HOME joined with ".velmora", lexically cleaned. Fails with "$HOME is not defined" when HOME is
// unset or empty. Reads HOME on every call; creates and checks nothing on disk.
base::Result<std::string> Dir();

}  // namespace brenlow::state
