// The job channel's threads: base::ThreadGroup and base::Thread with stacks sized for what they
// run.
#pragma once

#include <cstddef>

#include "internal/base/threads.h"

namespace brenlow::hivra {

// Stacks of the channel's threads. The deepest path of a job runs the agent clients, whose JSON
// reading and writing keep their nesting on the heap: the most that the end-to-end tests used,
// built with AddressSanitizer (whose frames are several times larger), was about 40 KiB.
inline constexpr std::size_t kJobThreadStack = 512u << 10;
inline constexpr std::size_t kKeepaliveThreadStack = 256u << 10;

using base::Thread;
using base::ThreadGroup;

}  // namespace brenlow::hivra
