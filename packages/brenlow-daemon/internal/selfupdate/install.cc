// The installing side of an update: apply a release over the running executable, and re-execute.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"
#include "internal/sys/stream.h"

namespace brenlow::selfupdate {

namespace {

// Random decimal digits for the names of new files, as Go's temporary-file helpers make them.
std::string randomSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(gen()));
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new folder "<dir>/<prefix><digits>" open to its owner only.
base::Result<std::string> makeTempDir(const std::string& dir, const std::string& prefix) {
  base::Result<std::string> res;
  for (int tries = 0;; ++tries) {
    std::string name = dir + "/" + prefix + randomSuffix();
    if (::mkdir(name.c_str(), 0700) == 0) {
      res.value = name;
      return res;
    }
    if (errno != EEXIST || tries >= 10000) {
      res.err = base::Errorf("mkdir {}: {}", name, sys::ErrnoText(errno));
      return res;
    }
  }
}

// Reads both output streams of the smoke-tested program into one buffer, in the order the
// chunks arrive, until both end or the stop descriptor becomes readable.
// The smoke test keeps this much of the program's output for its messages: a version fits many
// times over, and a program that prints without end cannot fill the daemon's memory.
constexpr size_t kSmokeOutputLimit = 64 << 10;

base::Error smokeFailure(const base::Error& cause, const std::string& output) {
  return base::WrapMessage(fmt::format("downloaded binary failed `version` smoke test: {} ({})",
                                       cause.Message(), base::TrimSpace(output)),
                           cause);
}

}  // namespace

std::string binaryName(std::string_view os) { return os == "windows" ? "velmora.exe" : "velmora"; }

bool Unrecoverable(const base::Error& err) {
  return base::Is(err, ErrNotWritable) || base::Is(err, ErrUnsupportedTarget);
}

RunResult Run(const base::Context& ctx, const Options& opts) {
  RunResult res;
  auto norm = opts.normalize();
  if (!norm.ok()) {
    res.err = norm.err;
    return res;
  }
  auto checked = Check(ctx, norm.value);
  if (!checked.ok()) {
    res.err = checked.err;
    return res;
  }
  res.release = checked.value;
  if (!res.release.Newer) return res;
  if (auto err = Apply(ctx, norm.value, res.release)) {
    res.err = err;
    return res;
  }
  res.updated = true;
  return res;
}

base::Error Apply(const base::Context& ctx, const Options& opts, const Release& rel) {
  auto norm = opts.normalize();
  if (!norm.ok()) return norm.err;
  const Options& o = norm.value;
  if (rel.URL.empty() || rel.Asset.empty()) return base::New("release has no download url");
  const std::string name = binaryName(o.OS);
  if (lastElement(o.ExecPath) != name) {
    return base::WrapMessage(fmt::format("{}: {} (the release channel only ships {})",
                                         ErrUnsupportedTarget.Message(), o.ExecPath, name),
                             ErrUnsupportedTarget);
  }
  if (auto err = ensureWritable(o.ExecPath)) return err;

  // Released when Apply returns, after the staging folder (declared below) is gone.
  auto [dctx, dcancel] = base::WithTimeout(ctx, o.limits.Download);

  auto archive = fetch(dctx, *o.HTTPClient, rel.URL, maxArchiveBytes);
  if (!archive.ok()) return base::Wrap(fmt::format("download {}", rel.Asset), archive.err);
  if (auto err = verifyChecksum(dctx, o, rel, archive.value)) return err;

  auto staging = makeTempDir(dirOf(o.ExecPath), ".velmora-update-");
  if (!staging.ok()) return base::Wrap("create staging dir", staging.err);
  // Declared after the deadline's guard, so the folder goes first on the way out.
  base::ScopeExit remove_staging([dir = staging.value] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  const std::string staged = staging.value + "/" + name;

  if (auto err = extractBinary(archive.value, rel.Asset, staged)) return err;
  archive.value.clear();
  archive.value.shrink_to_fit();
  if (auto err = smokeTest(ctx, staged, o.limits)) return err;
  return replaceExecutable(o.ExecPath, staged);
}

base::Error ensureWritable(const std::string& exec_path) {
  const std::string dir = dirOf(exec_path);
  for (int tries = 0;; ++tries) {
    std::string probe = dir + "/.velmora-write-probe-" + randomSuffix();
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return {};
    }
    if (errno != EEXIST || tries >= 10000) {
      return base::WrapMessage(fmt::format("{}: {} (open {}: {})", ErrNotWritable.Message(), dir,
                                           probe, sys::ErrnoText(errno)),
                               ErrNotWritable);
    }
  }
}

base::Error smokeTest(const base::Context& ctx, const std::string& path, const Limits& limits) {
  auto [sctx, cancel] = base::WithTimeout(ctx, limits.Smoke);

  sys::Command cmd;
  cmd.path = path;
  cmd.args = {"version"};
  cmd.stdin_mode = sys::Stdio::Null;
  // Both streams into one pipe, so the output keeps the order in which the program wrote it.
  cmd.stdout_mode = sys::Stdio::Pipe;
  cmd.stderr_mode = sys::Stdio::Stdout;
  cmd.new_process_group = true;  // the deadline's kill reaches whatever it started
  sys::StopSignal stop;
  if (auto err = stop.Open()) return smokeFailure(err, "");
  auto started = sys::Start(cmd, &sctx);
  if (!started.ok()) return smokeFailure(started.err, "");
  sys::Process& proc = *started.value;

  // Something the program left running outside its process group may hold the output open:
  // once the program has ended, its output gets a grace to close, and reading stops after that.
  stop.StopAfter(proc.ExitContext(), limits.OutputGrace);

  sys::BoundedBuffer collected(kSmokeOutputLimit, sys::BoundedBuffer::Keep::kFirst);
  (void)sys::CopyStream(proc.stdout_pipe.get(), &stop,
                        [&collected](std::string_view chunk) { collected.Write(chunk); });
  base::Error wait_err = proc.Wait();
  const std::string output = collected.String();

  if (wait_err) return smokeFailure(wait_err, output);
  if (base::TrimSpace(output).empty()) return base::New("downloaded binary printed no version");
  return {};
}

base::Error replaceExecutable(const std::string& exec_path, const std::string& staged) {
  const std::string prefix = fmt::format("install {}", exec_path);
  if (::chmod(staged.c_str(), 0755) != 0) {
    return base::Wrap(prefix, base::Errorf("chmod {}: {}", staged, sys::ErrnoText(errno)));
  }
  if (::rename(staged.c_str(), exec_path.c_str()) != 0) {
    return base::Wrap(prefix,
                      base::Errorf("rename {} {}: {}", staged, exec_path, sys::ErrnoText(errno)));
  }
  return {};
}

base::Result<int> Restart(const std::string& path, const std::vector<std::string>& args) {
  base::Result<int> res;
  std::string exe = path;
  if (exe.empty()) {
    auto resolved = CurrentExecutable();
    if (!resolved.ok()) {
      res.err = resolved.err;
      return res;
    }
    exe = resolved.value;
  }
  std::vector<char*> argv;
  argv.push_back(exe.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A signal mask and an ignored SIGPIPE would outlive the exec; the new image starts clean.
  sigset_t none, old_mask;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old_mask);
  struct sigaction dfl = {}, old_pipe = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGPIPE, nullptr, &old_pipe);
  const bool pipe_ignored = old_pipe.sa_handler == SIG_IGN;
  if (pipe_ignored) sigaction(SIGPIPE, &dfl, nullptr);

  ::execv(exe.c_str(), argv.data());
  const int err = errno;

  if (pipe_ignored) sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  res.err = base::Errorf("exec {}: {}", exe, sys::ErrnoText(err));
  return res;
}

}  // namespace brenlow::selfupdate
