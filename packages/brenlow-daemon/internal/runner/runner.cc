#include "internal/runner/runner.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/text.h"
#include "internal/state/state.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"

namespace brenlow::runner {

namespace {

bool hasArg(const std::vector<std::string>& args, std::string_view want) {
  return std::find(args.begin(), args.end(), want) != args.end();
}
bool isPrintMode(const std::vector<std::string>& args) {
  return hasArg(args, "-p") || hasArg(args, "--print");
}
bool argsRequestClaudeACP(const std::vector<std::string>& args) { return hasArg(args, "--acp"); }
bool argsUseAppServer(const std::vector<std::string>& args) { return hasArg(args, "app-server"); }

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string normalizeProvider(const std::string& provider) {
  return base::ToLower(base::TrimSpace(provider));
}

// Go's os.MkdirAll: an existing folder is fine, missing parents are made first.
base::Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir {}: {}", path, sys::ErrnoText(ENOTDIR));
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  if (slash > 1) {
    if (auto err = mkdirAll(path.substr(0, slash - 1), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir {}: {}", path, sys::ErrnoText(e));
  }
  return {};
}

// Output of "bin --help" until both streams end or the deadline passes (a tool the program left
// behind may hold them open). Each stream has its own buffer: a chunk of one stream read between
// two chunks of the other must not split a word that the program wrote in one piece.
std::array<std::string, 2> readHelpOutput(sys::Process& proc, base::Clock::time_point deadline) {
  std::array<std::string, 2> out;
  sys::Fd fds[2] = {std::move(proc.stdout_pipe), std::move(proc.stderr_pipe)};
  char buf[8192];
  while (fds[0].valid() || fds[1].valid()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (left.count() <= 0) break;
    pollfd p[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].valid()) continue;
      p[n] = {fds[i].get(), POLLIN, 0};
      which[n++] = i;
    }
    int rc = ::poll(p, n, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (rc < 0 && errno != EINTR) break;
    for (int k = 0; rc > 0 && k < n; ++k) {
      if (p[k].revents == 0) continue;
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      if (got > 0) {
        out[which[k]].append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[which[k]].Close();
      }
    }
  }
  return out;
}

bool runHelpProbe(const std::string& bin, base::Duration timeout) {
  sys::Command cmd;
  cmd.path = bin;
  cmd.args = {"--help"};
  cmd.stdin_mode = sys::Stdio::Null;
  cmd.stdout_mode = sys::Stdio::Pipe;
  cmd.stderr_mode = sys::Stdio::Pipe;
  cmd.new_process_group = true;
  // Its own limit, not a job's context: the answer serves every later job.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto started = sys::Start(cmd, &ctx);
  std::array<std::string, 2> out;
  if (started.ok()) {
    out = readHelpOutput(*started.value, base::Clock::now() + timeout);
    (void)started.value->Wait();  // bounded: the context kills the program at the limit
  }
  cancel();
  return std::any_of(out.begin(), out.end(),
                     [](const std::string& o) { return o.find("--acp") != std::string::npos; });
}

// Process-wide help-probe state, never cleared.
struct HelpProbes {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::once_flag>> onces;  // acpHelpOnces
  std::map<std::string, bool> results;                           // acpHelpResults
};
HelpProbes& helpProbes() {
  static HelpProbes* probes = new HelpProbes;  // outlives every thread that may still ask
  return *probes;
}

}  // namespace

Runner::Runner(config::Config cfg, Options opts) : Cfg(std::move(cfg)), opts_(std::move(opts)) {}

base::Clock::time_point Runner::now() const { return opts_.now ? opts_.now() : base::Clock::now(); }

base::Result<Resolved> Runner::resolve(const std::string& provider) const {
  base::Result<Resolved> res;
  if (provider == "codex") {
    res.value = {Cfg.CodexBin, Cfg.CodexArgs};
  } else if (provider == "claude") {
    res.value = {Cfg.ClaudeBin, Cfg.ClaudeArgs};
  } else {
    res.err = base::Errorf("unsupported provider {}", base::Quote(provider));
  }
  return res;
}

base::Result<std::string> ensureWorkspace(const std::string& dir) {
  base::Result<std::string> res;
  if (auto err = mkdirAll(dir, 0755)) {
    res.err = base::Wrap(fmt::format("create job workspace {}", dir), err);
    return res;
  }
  res.value = dir;
  return res;
}

base::Result<std::string> jobWorkspace() {
  auto dir = state::Dir();
  if (!dir.ok()) {
    base::Result<std::string> res;
    res.err = base::Wrap("resolve job workspace", dir.err);
    return res;
  }
  return ensureWorkspace(state::CleanPath(dir.value + "/workspace"));
}

base::Result<std::string> Runner::codexCwd() const {
  std::string dir = base::TrimSpace(Cfg.CodexCwd);
  if (!dir.empty()) return ensureWorkspace(dir);
  return jobWorkspace();
}

base::Result<appserver::Client> Runner::codexClient(const std::string& bin,
                                                    const std::vector<std::string>& args) const {
  base::Result<appserver::Client> res;
  if (!argsUseAppServer(args)) {
    res.err = base::Errorf(
        "codex must be driven via `codex app-server`; VELMORA_CODEX_ARGS={} has no app-server "
        "subcommand",
        base::Quote(base::Join(args, " ")));
    return res;
  }
  auto cwd = codexCwd();
  if (!cwd.ok()) {
    res.err = cwd.err;
    return res;
  }
  res.value.Bin = bin;
  res.value.Args = args;
  res.value.Cwd = cwd.value;
  res.value.Sandbox = Cfg.CodexSandbox;
  res.value.ApprovalPolicy = Cfg.CodexApprovalPolicy;
  res.value.AutoApprove = true;
  return res;
}

bool binaryHelpMentionsACP(const std::string& bin, base::Duration timeout) {
  HelpProbes& probes = helpProbes();
  std::shared_ptr<std::once_flag> once;
  {
    std::lock_guard<std::mutex> lock(probes.mu);
    auto& slot = probes.onces[bin];
    if (!slot) slot = std::make_shared<std::once_flag>();
    once = slot;
  }
  std::call_once(*once, [&] {
    bool mentions = runHelpProbe(bin, timeout);
    std::lock_guard<std::mutex> lock(probes.mu);
    probes.results[bin] = mentions;
  });
  std::lock_guard<std::mutex> lock(probes.mu);
  auto it = probes.results.find(bin);
  return it != probes.results.end() && it->second;
}

PickedMode Runner::pickMode(const std::string& provider, const std::string& bin,
                            const std::vector<std::string>& args) const {
  if (isPrintMode(args)) return {"print", args};
  if (provider == "claude" && argsRequestClaudeACP(args)) {
    if (binaryHelpMentionsACP(bin, opts_.help_probe_timeout)) return {"acp", args};
    // This build cannot speak ACP: fall back to plain print mode, dropping the ACP arguments.
    return {"print", {"-p"}};
  }
  return {"acp", args};
}

base::Error scanLinesStreaming(int fd, std::string& collector, const StreamFunc& onDelta,
                               int stop_fd) {
  sys::LineReader lines(fd, sys::LineReader::kInitialBuffer, sys::LineReader::kMaxBuffer, stop_fd);
  while (auto line = lines.Next()) {
    line->push_back('\n');
    collector += *line;
    if (onDelta) onDelta(*line);
  }
  return lines.err();
}

base::Result<std::string> runPrint(const base::Context& ctx, const std::string& bin,
                                   const std::vector<std::string>& args, const std::string& cwd,
                                   const std::string& prompt, const StreamFunc& onDelta,
                                   base::Duration output_grace) {
  base::Result<std::string> res;
  sys::Command cmd;
  cmd.path = bin;
  cmd.args = args;
  // The prompt comes from outside: one that begins with "-" must not be read as an option.
  if (prompt.starts_with('-')) cmd.args.push_back("--");
  cmd.args.push_back(prompt);
  cmd.dir = cwd;
  cmd.stdin_mode = sys::Stdio::Null;
  cmd.stdout_mode = sys::Stdio::Pipe;
  cmd.stderr_mode = sys::Stdio::Pipe;
  cmd.new_process_group = true;
  // Made before the start so that a failure leaves no child behind; without it the reads are
  // unbounded, as they would be anyway for a program that keeps its output open itself.
  auto stop = sys::Pipe();
  const int stop_fd = stop.ok() ? stop.value.read.get() : -1;
  auto started = sys::Start(cmd, &ctx);
  if (!started.ok()) {
    res.err = base::Wrap(fmt::format("print-mode {}: start", bin), started.err);
    return res;
  }
  sys::Process& proc = *started.value;

  std::string stderr_text;
  base::Event stdout_done, stderr_done;
  sys::Fd err_fd = std::move(proc.stderr_pipe);
  std::thread stderr_reader([&, fd = err_fd.get()] {
    char buf[8192];
    while (sys::WaitReadable(fd, stop_fd)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        stderr_text.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    stderr_done.Set();
  });
  // A tool that the program left running outside its process group (out of reach of the kill on
  // cancellation) may hold the output open for ever: once the program has ended, its output gets
  // output_grace to close, and reading stops after that.
  std::thread closer;
  if (stop_fd >= 0) {
    closer = std::thread([&] {
      (void)proc.Wait();
      auto deadline = base::Clock::now() + output_grace;
      if (!stdout_done.WaitFor(output_grace) ||
          !stderr_done.WaitFor(std::max(base::Duration(0), deadline - base::Clock::now()))) {
        (void)sys::WriteAll(stop.value.write.get(), "x");
      }
    });
  }

  sys::Fd out_fd = std::move(proc.stdout_pipe);
  std::string collected;
  base::Error read_err = scanLinesStreaming(out_fd.get(), collected, onDelta, stop_fd);
  if (read_err && !base::Is(read_err, sys::ErrStopped)) {
    // Reading stopped early (an over-long line): keep the pipe drained so the program can run to
    // its end instead of blocking on a write nobody reads.
    char buf[16384];
    while (sys::WaitReadable(out_fd.get(), stop_fd)) {
      ssize_t n = ::read(out_fd.get(), buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
  }
  // Output cut off after the program ended counts as its end.
  if (base::Is(read_err, sys::ErrStopped)) read_err = {};
  stdout_done.Set();
  base::Error wait_err = proc.Wait();
  stderr_reader.join();
  if (closer.joinable()) closer.join();

  res.value = base::TrimSpace(collected);
  if (wait_err) {
    res.err =
        base::Errorf("print-mode {}: {}", bin,
                     firstNonEmpty({base::TrimSpace(stderr_text), res.value, wait_err.Message()}));
  } else if (read_err) {
    res.err = base::Wrap(fmt::format("print-mode {}: stdout", bin), read_err);
  }
  return res;
}

base::Result<std::string> Runner::Run(const base::Context& ctx, const std::string& provider,
                                      const std::string& prompt, const std::string& model,
                                      const StreamFunc& onDelta) const {
  base::Result<std::string> res;
  const std::string p = normalizeProvider(provider);
  if (Cfg.DryRun) {
    res.value = "[dry-run] " + prompt;
    if (onDelta) onDelta(res.value);
    return res;
  }
  auto resolved = resolve(p);
  if (!resolved.ok()) {
    res.err = resolved.err;
    return res;
  }
  auto& [bin, args] = resolved.value;

  if (p == "codex") {
    auto client = codexClient(bin, args);
    if (!client.ok()) {
      res.err = client.err;
      return res;
    }
    return client.value.RunPrompt(ctx, prompt, model, onDelta);
  }

  PickedMode picked = pickMode("claude", bin, args);
  std::string trimmed = base::TrimSpace(model);
  if (!trimmed.empty()) {
    picked.args.push_back("--model");
    picked.args.push_back(trimmed);
  }
  auto workspace = jobWorkspace();
  if (!workspace.ok()) {
    res.err = workspace.err;
    return res;
  }
  if (picked.mode == "print") {
    return runPrint(ctx, bin, picked.args, workspace.value, prompt, onDelta,
                    opts_.print_output_grace);
  }
  // The model reaches an ACP agent only through its command line.
  acp::Client client{.Bin = bin, .Args = picked.args, .Cwd = workspace.value, .Env = {}};
  return client.RunPrompt(ctx, prompt, "", onDelta);
}

}  // namespace brenlow::runner
