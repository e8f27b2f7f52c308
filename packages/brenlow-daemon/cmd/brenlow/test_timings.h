// Shortened durations for the end-to-end tests' build of the program (brenlow_e2e), read from the
// environment. The production program is built without this file and always runs with the
// daemon's own durations.
#pragma once

#include <string>

#include "internal/base/text.h"
#include "internal/daemon/run.h"
#include "internal/sys/process.h"

namespace brenlow::cmd {

inline void OverrideDuration(const char* name, base::Duration& d) {
  const auto v = sys::Getenv(name);
  if (!v || v->empty()) return;
  auto parsed = base::ParseDuration(*v);
  if (!parsed.err) d = parsed.value;
}

inline daemon::Timings TestTimings() {
  daemon::Timings t;
  OverrideDuration("BRENLOW_TEST_HEARTBEAT_INTERVAL", t.heartbeat.interval);
  OverrideDuration("BRENLOW_TEST_HEARTBEAT_TIMEOUT", t.heartbeat.timeout);
  OverrideDuration("BRENLOW_TEST_DEREGISTER_TIMEOUT", t.deregister_timeout);
  OverrideDuration("BRENLOW_TEST_FIRST_UPDATE_DELAY", t.watcher.maxInitialDelay);
  OverrideDuration("BRENLOW_TEST_WS_PING_INTERVAL", t.ws_ping_interval);
  OverrideDuration("BRENLOW_TEST_WS_PING_TIMEOUT", t.ws_ping_write_timeout);
  return t;
}

}  // namespace brenlow::cmd
