// A small program for the self-update tests, run as a child process.
//
//   probe exe                         prints CurrentExecutable()
//   probe restart OUT ARGS...         widens PATH, blocks SIGTERM, ignores SIGPIPE, then
//                                     Restart("", {"reexecuted", OUT, ARGS...})
//   probe restart-to EXE OUT ARGS...  Restart(EXE, {"reexecuted", OUT, ARGS...})
//   probe reexecuted OUT ARGS...      writes what the new image received to OUT
//   probe apply EXECPATH              Apply of a release over EXECPATH; prints the outcome
//   probe check-deleted BASE          removes its own file, then Check(BASE) with no ExecPath
// A failed Restart prints "result=<n> error=<message>" and exits with status 3.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"

namespace su = brenlow::selfupdate;

namespace {

std::string statusLine(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(std::strlen(key));
  }
  return "";
}

int restart(const std::string& exe, int argc, char** argv, int first) {
  std::vector<std::string> args = {"reexecuted"};
  for (int i = first; i < argc; ++i) args.push_back(argv[i]);
  auto res = su::Restart(exe, args);
  std::printf("result=%d error=%s\n", res.value, res.err.Message().c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "exe") {
    auto exe = su::CurrentExecutable();
    std::printf("%s\n", exe.ok() ? exe.value.c_str() : exe.err.Message().c_str());
    return exe.ok() ? 0 : 1;
  }
  if (mode == "restart" && argc >= 3) {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string("/widened/by/probe:") + (path ? path : "")).c_str(), 1);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return restart("", argc, argv, 2);
  }
  if (mode == "restart-to" && argc >= 4) return restart(argv[2], argc, argv, 3);
  if (mode == "reexecuted" && argc >= 3) {
    std::ofstream out(argv[2]);
    out << "argv0=" << argv[0] << "\n";
    for (int i = 3; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    const char* path = std::getenv("PATH");
    out << "PATH=" << (path ? path : "") << "\n";
    out << "SigBlk=" << statusLine("SigBlk:\t") << "\n";
    out << "SigIgn=" << statusLine("SigIgn:\t") << "\n";
    return 0;
  }
  if (mode == "apply" && argc == 3) {
    su::Options opts;
    opts.ReleaseBase = "https://127.0.0.1:9/rel";
    opts.Current = "1.0.0";
    opts.OS = "linux";
    opts.Arch = "amd64";
    opts.ExecPath = argv[2];
    su::Release rel;
    rel.Version = "2.0.0";
    rel.Asset = su::AssetName(rel.Version, opts.OS, opts.Arch);
    rel.URL = opts.ReleaseBase + "/" + rel.Asset;
    rel.Newer = true;
    auto err = su::Apply(brenlow::base::Context::Background(), opts, rel);
    std::printf("error=%s\nunrecoverable=%d\nnot_writable=%d\n", err.Message().c_str(),
                su::Unrecoverable(err), brenlow::base::Is(err, su::ErrNotWritable));
    return 0;
  }
  if (mode == "check-deleted" && argc == 3) {
    auto exe = su::CurrentExecutable();
    if (!exe.ok() || ::unlink(exe.value.c_str()) != 0) return 1;
    su::Options opts;
    opts.ReleaseBase = argv[2];
    auto rel = su::Check(brenlow::base::Context::Background(), opts);
    std::printf("error=%s\n", rel.err.Message().c_str());
    return 0;
  }
  return 2;
}
