#include "internal/runner/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/text.h"
#include "internal/state/state.h"
#include "internal/sys/fd.h"
#include "internal/sys/process.h"
#include "internal/sys/stream.h"

namespace brenlow::runner {

namespace {

bool hasArg(const std::vector<std::string>& args, std::string_view want) {
  return std::find(args.begin(), args.end(), want) != args.end();
}
bool argsRequestClaudeACP(const std::vector<std::string>& args) { return hasArg(args, "--acp"); }
bool argsUseAppServer(const std::vector<std::string>& args) { return hasArg(args, "app-server"); }

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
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

// Looks for a word in a stream read in chunks, keeping only the bytes that a match split between
// two chunks needs, so that help of any length costs no memory.
class wordFinder {
 public:
  explicit wordFinder(std::string_view word) : word_(word) {}
  void Write(std::string_view chunk) {
    if (found_) return;
    const size_t keep = word_.size() - 1;
    std::string joined = carry_;
    joined.append(chunk.substr(0, std::min(chunk.size(), keep)));
    if (joined.find(word_) != std::string::npos || chunk.find(word_) != std::string_view::npos) {
      found_ = true;
      return;
    }
    if (chunk.size() >= keep) {
      carry_.assign(chunk.substr(chunk.size() - keep));
    } else {
      carry_.append(chunk);
      if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
    }
  }
  bool found() const { return found_; }

 private:
  std::string_view word_;
  std::string carry_;
  bool found_ = false;
};

bool runHelpProbe(const std::string& bin, base::Duration timeout) {
  sys::Command cmd;
  cmd.path = bin;
  cmd.args = {"--help"};
  cmd.stdin_mode = sys::Stdio::Null;
  cmd.stdout_mode = sys::Stdio::Pipe;
  cmd.stderr_mode = sys::Stdio::Pipe;
  cmd.new_process_group = true;
  sys::StopSignal stop;
  if (stop.Open()) return false;
  // Its own limit, not a job's context: the answer serves every later job. The limit kills the
  // program and ends the reading, also of streams that a tool it left behind holds open.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  stop.StopWhen(ctx);
  auto started = sys::Start(cmd, &ctx);
  if (!started.ok()) return false;
  sys::Process& proc = *started.value;
  // Each stream on its own: a chunk of one stream read between two chunks of the other must not
  // split a word that the program wrote in one piece.
  wordFinder in_out("--acp"), in_err("--acp");
  sys::StreamCopier err_copier;
  err_copier.Start(std::move(proc.stderr_pipe), &stop,
                   [&in_err](std::string_view chunk) { in_err.Write(chunk); });
  sys::Fd out = std::move(proc.stdout_pipe);
  (void)sys::CopyStream(out.get(), &stop,
                        [&in_out](std::string_view chunk) { in_out.Write(chunk); });
  err_copier.Join();
  (void)proc.Wait();  // bounded: the context kills the program at the limit
  return in_out.found() || in_err.found();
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

std::string normalizeProvider(const std::string& provider) {
  return base::ToLower(base::TrimSpace(provider));
}

bool isPrintMode(const std::vector<std::string>& args) {
  return hasArg(args, "-p") || hasArg(args, "--print");
}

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
  return ensureWorkspace(sys::CleanPath(dir.value + "/workspace"));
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

base::Error scanLinesStreaming(int fd, ChunkedText& collector, const StreamFunc& onDelta,
                               const sys::StopSignal* stop, const PiecesFunc& onPieces) {
  if (onPieces) {
    // The pieces of one read side by side in one buffer, refilled for each read.
    std::string joined;
    std::vector<size_t> ends;
    std::vector<std::string_view> pieces;
    return sys::SplitLineBatches(fd, stop, [&](std::span<const std::string_view> lines) {
      joined.clear();
      ends.clear();
      for (std::string_view line : lines) {
        joined.append(line);
        joined.push_back('\n');
        ends.push_back(joined.size());
      }
      collector.Append(joined);
      pieces.clear();
      size_t from = 0;
      for (size_t end : ends) {
        pieces.emplace_back(joined.data() + from, end - from);
        from = end;
      }
      onPieces(pieces);
      return true;
    });
  }
  // One piece for the whole output, refilled for each line: no allocation per line.
  std::string piece;
  return sys::SplitLines(fd, stop, [&](std::string_view line) {
    if (!onDelta) {
      collector.Append(line);
      collector.Append("\n");
      return true;
    }
    piece.assign(line);
    piece.push_back('\n');
    collector.Append(piece);
    onDelta(piece);
    return true;
  });
}

base::Result<std::string> runPrint(const base::Context& ctx, const std::string& bin,
                                   const std::vector<std::string>& args, const std::string& cwd,
                                   const std::string& prompt, const StreamFunc& onDelta,
                                   base::Duration output_grace, const PiecesFunc& onPieces) {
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
  // The output outlives the stop signal, which looks at it until it is destroyed.
  sys::Fd out_fd;
  // Made before the start so that a failure leaves no child behind.
  sys::StopSignal stop;
  if (auto err = stop.Open()) {
    res.err = base::Wrap(fmt::format("print-mode {}: stdout pipe", bin), err);
    return res;
  }
  auto started = sys::Start(cmd, &ctx);
  if (!started.ok()) {
    const auto* pipe = base::As<sys::PipeError>(started.err);
    const bool out_pipe = pipe && pipe->stream() == 1;
    res.err = base::Wrap(fmt::format("print-mode {}: {}", bin, out_pipe ? "stdout pipe" : "start"),
                         started.err);
    return res;
  }
  sys::Process& proc = *started.value;
  out_fd = std::move(proc.stdout_pipe);
  // A tool that the program left running outside its process group (out of reach of the kill on
  // cancellation) may hold the output open for ever: once the program has ended, its output gets
  // output_grace to close, and reading stops after that, but only once nothing is left to read.
  // Everything the program wrote before it ended is read, however slowly onDelta takes it.
  stop.StopWhenIdleAfter(proc.ExitContext(), output_grace, out_fd.get());
  // A cancelled job has failed whatever it printed: its output is not waited for beyond the grace.
  stop.StopAfter(ctx, output_grace);

  // Only the end of standard error serves the error text; a program may print without limit.
  sys::BoundedBuffer stderr_tail(printStderrTailBytes, sys::BoundedBuffer::Keep::kLast);
  sys::StreamCopier stderr_copier;
  stderr_copier.Start(std::move(proc.stderr_pipe), &stop,
                      [&stderr_tail](std::string_view chunk) { stderr_tail.Write(chunk); });

  ChunkedText collected;
  base::Error read_err = scanLinesStreaming(out_fd.get(), collected, onDelta, &stop, onPieces);
  if (read_err == sys::ErrLineTooLong) {
    // Reading stopped early: keep the pipe drained so the program can run to its end instead of
    // blocking on a write nobody reads.
    (void)sys::CopyStream(out_fd.get(), &stop, nullptr);
  }
  if (read_err == sys::ErrStopped) {
    // Reading stopped once the output, still held open after the program ended, had nothing left
    // to read: that is its end. Bytes that came in after that look are given up, and the answer
    // is not whole.
    read_err = {};
    if (sys::HasWaitingBytes(out_fd.get())) {
      read_err = base::Errorf("output given up: still being written {} after the program ended",
                              base::FormatDuration(output_grace));
    }
  }
  base::Error wait_err = proc.Wait();
  stderr_copier.Join();

  res.value = collected.TakeTrimmed();
  if (wait_err) {
    res.err = base::Errorf(
        "print-mode {}: {}", bin,
        firstNonEmpty({base::TrimSpace(stderr_tail.String()), res.value, wait_err.Message()}));
  } else if (read_err) {
    res.err = base::Wrap(fmt::format("print-mode {}: stdout", bin), read_err);
  }
  return res;
}

base::Result<std::string> Runner::Run(const base::Context& ctx, const std::string& provider,
                                      const std::string& prompt, const std::string& model,
                                      const StreamFunc& onDelta, const PiecesFunc& onPieces) const {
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
  // Joined to its option: a model name from the service that begins with "-" must stay the
  // value of --model and never become an option of its own.
  if (!trimmed.empty()) picked.args.push_back("--model=" + trimmed);
  auto workspace = jobWorkspace();
  if (!workspace.ok()) {
    res.err = workspace.err;
    return res;
  }
  if (picked.mode == "print") {
    return runPrint(ctx, bin, picked.args, workspace.value, prompt, onDelta,
                    opts_.print_output_grace, onPieces);
  }
  // The model reaches an ACP agent only through its command line.
  acp::Client client{.Bin = bin, .Args = picked.args, .Cwd = workspace.value, .Env = {}};
  return client.RunPrompt(ctx, prompt, "", onDelta);
}

}  // namespace brenlow::runner
