// Writing a whole buffer to a descriptor: the one loop behind the logger's lines, sys::WriteAll
// and the staged program file of an update. (A child's standard input is non-blocking and has a
// loop of its own in sys::ChildInput, which waits for room while watching the writer's context.)
#pragma once

#include <string_view>

namespace brenlow::base {

// Writes all of data to fd, going on after short writes and EINTR. Returns 0, or the errno of the
// write that failed (what went out before it stays written). Leaves SIGPIPE as it is:
// sys::WriteAll is the one that keeps a closed reader from ending the process.
int WriteFull(int fd, std::string_view data);

}  // namespace brenlow::base
