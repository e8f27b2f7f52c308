#include "internal/base/threads.h"

namespace brenlow::base {

ThreadGroup& ProcessThreads() {
  // Never destroyed: its threads may run while the process ends. Detached, since nobody joins
  // what is left of them when the process ends without EndProcessThreads.
  static auto* group = new ThreadGroup(0, ThreadGroup::Threads::kDetached);
  return *group;
}

bool EndProcessThreads(Duration timeout) { return ProcessThreads().End(timeout); }

}  // namespace brenlow::base
