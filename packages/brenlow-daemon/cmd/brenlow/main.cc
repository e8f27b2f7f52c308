// Program entry of the brenlow daemon.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/brenlow/flags.h"
#include "internal/base/log.h"
#include "internal/config/config.h"

namespace blog = brenlow::base::log;

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "brenlow";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const auto parsed = brenlow::cmd::ParseFlags(program, args);
  if (parsed.outcome != brenlow::cmd::ParseOutcome::Ok) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.outcome == brenlow::cmd::ParseOutcome::Help ? 0 : 2;
  }

  auto [cfg, err] = brenlow::config::Load();
  if (err) {
    blog::LogError("daemon", {{"error", err}});
    return 1;
  }
  (void)cfg;
  blog::LogError("daemon", {{"error", "the daemon's run loop is not built yet"}});
  return 1;
}
