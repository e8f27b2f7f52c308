// Shortened durations for the end-to-end tests' build of the program (brenlow_e2e), read from the
// environment. The production program is built without this file and always runs with the
// daemon's own durations.
#pragma once

#include <cstdlib>
#include <string>

#include "internal/base/text.h"
#include "internal/daemon/run.h"

namespace brenlow::cmd {

inline void OverrideDuration(const char* name, base::Duration& d) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  auto parsed = base::ParseDuration(v);
  if (!parsed.err) d = parsed.value;
}

inline daemon::Timings TestTimings() {
  daemon::Timings t;
  OverrideDuration("BRENLOW_TEST_HEARTBEAT_INTERVAL", t.heartbeat.interval);
  OverrideDuration("BRENLOW_TEST_HEARTBEAT_TIMEOUT", t.heartbeat.timeout);
  OverrideDuration("BRENLOW_TEST_DEREGISTER_TIMEOUT", t.deregister_timeout);
  return t;
}

}  // namespace brenlow::cmd
