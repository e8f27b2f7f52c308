#include "internal/sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif
#ifdef __linux__
#include <linux/close_range.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>

namespace brenlow::sys {

namespace {

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// filepath.Abs: made absolute against the working folder, then cleaned.
std::string AbsPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  std::string cwd;
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return CleanPath(p);
    buf.resize(buf.size() * 2);
  }
  return CleanPath(std::string(buf.data()) + "/" + p);
}

// Moves a descriptor the child is to receive above 2, so that setting up one standard stream
// cannot overwrite the source of another.
base::Error AboveStdio(Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::New("fcntl: " + ErrnoText(errno));
  fd = Fd(moved);
  return {};
}

}  // namespace

// ---- Exit status ----

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGBUS:
      return "bus error";
    case SIGSEGV:
      return "segmentation fault";
    case SIGSYS:
      return "bad system call";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGURG:
      return "urgent I/O condition";
    case SIGCONT:
      return "continued";
    case SIGCHLD:
      return "child exited";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGIO:
      return "I/O possible";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
#ifdef __APPLE__
    case SIGTRAP:
      return "trace/BPT trap";
    case SIGABRT:
      return "abort trap";
    case SIGEMT:
      return "EMT trap";
    case SIGSTOP:
      return "suspended (signal)";
    case SIGTSTP:
      return "suspended";
    case SIGXCPU:
      return "cputime limit exceeded";
    case SIGXFSZ:
      return "filesize limit exceeded";
    case SIGWINCH:
      return "window size changes";
    case SIGINFO:
      return "information request";
#else
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGSTKFLT:
      return "stack fault";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGWINCH:
      return "window changed";
    case SIGPWR:
      return "power failure";
#endif
    default:
      return "signal " + std::to_string(sig);
  }
}

namespace {
std::string ExitText(int exit_code, int signal, bool core_dumped) {
  std::string s =
      signal != 0 ? "signal: " + SignalName(signal) : "exit status " + std::to_string(exit_code);
  if (core_dumped) s += " (core dumped)";
  return s;
}
}  // namespace

ExitError::ExitError(int exit_code, int signal, bool core_dumped)
    : base::ErrorNode(ExitText(exit_code, signal, core_dumped), nullptr),
      exit_code_(exit_code),
      signal_(signal) {}

// ---- Process ----

namespace {

// Every child started and not yet reaped, for KillAllChildren. Lock order: its mu before a
// child's. Never destroyed: waiter threads may still use it while the process ends.
struct Children {
  std::mutex mu;
  std::condition_variable cv;  // a child was forgotten
  std::unordered_set<Process::Impl*> live;
  bool closed = false;  // KillAllChildren ran: children started from now on are killed at once
};
Children& children() {
  static auto* c = new Children;
  return *c;
}

// The same children once more, for a signal handler, which may take no lock: the target of each
// one's kill (its group as a negative number, or its pid) in a fixed table of atomics. A slot is
// taken at the start and given back before the reap, so a target in the table never names a
// process that the system may have handed out again. Constant-initialised and never destroyed.
constexpr std::size_t kSignalSlots = 4096;
std::atomic<pid_t> signal_slots[kSignalSlots];

int TakeSignalSlot(pid_t target) {
  for (std::size_t i = 0; i < kSignalSlots; ++i) {
    pid_t free_slot = 0;
    if (signal_slots[i].compare_exchange_strong(free_slot, target)) return static_cast<int>(i);
  }
  return -1;  // more children than slots: these are ended by KillAllChildren only
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  bool own_group = false;
  base::Context ctx;  // the bound context; Background when none
  // Ends when the child has exited; its event is Exited().
  base::Context exit_ctx;
  base::CancelFunc exit_cancel;

  std::mutex mu;
  std::condition_variable cv;  // killed or releasing changed
  // All guarded by mu.
  bool exited = false;      // the exit status is known; the leader may still be a zombie
  bool reaped = false;      // the pid, and with it the group's id, may belong to someone else
  bool killed = false;      // a SIGKILL went to the group (or the child) while it was not reaped
  bool ctx_killed = false;  // the context's kill reached the running child
  base::Error result;       // written before exit_ctx ends, read only after
  base::Registration ctx_reg;
  std::thread waiter;
  int signal_slot = -1;  // in signal_slots, until the reap

  // Caller holds mu. True when the kill reached a child that was still running.
  bool KillLocked() {
    if (reaped) return false;
    // Not reaped: the leader's pid, alive or a zombie, still holds the group's id, so the group
    // kill cannot reach a stranger. It reaches whatever the leader left in its group.
    const bool sent = ::kill(own_group ? -pid : pid, SIGKILL) == 0;
    killed = true;
    cv.notify_all();
    return sent && !exited;
  }

  // The waiter thread. The exit is observed without reaping (WNOWAIT), so the zombie leader keeps
  // the group's id reserved; it is reaped once a kill has gone to the group, which the owner
  // sends at the latest when it destroys the Process. A child without a group of its own has
  // nothing to protect and is reaped at once.
  void Run() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    base::Error err;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      err = base::MakeError<ExitError>(-1, info.si_status, info.si_code == CLD_DUMPED);
    } else if (info.si_status != 0) {
      err = base::MakeError<ExitError>(info.si_status, 0);
    }
    {
      std::lock_guard lock(mu);
      if (!err && ctx_killed) err = ctx.Err();
      result = err;
      exited = true;
      // Reaped before the exit is announced when nothing is left to protect, so that whoever
      // waits for the exit finds no zombie.
      if (killed || !own_group) ReapLocked();
    }
    exit_cancel();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return killed || reaped; });
      ReapLocked();
    }
    // Not under mu: a callback that is running waits for mu, and Reset waits for the callback.
    ctx_reg.Reset();
    // Reaped: nothing of this child is left for KillAllChildren to end.
    auto& c = children();
    std::lock_guard lock(c.mu);
    c.live.erase(this);
    c.cv.notify_all();
  }

  void ReapLocked() {
    if (reaped) return;
    if (signal_slot >= 0) signal_slots[signal_slot].store(0);
    signal_slot = -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
};

Process::Process(std::unique_ptr<Impl> impl) : pid_(impl->pid), impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  Kill();
  if (impl_->waiter.joinable()) impl_->waiter.join();
  impl_->ctx_reg.Reset();
}

void Process::Kill() {
  std::lock_guard lock(impl_->mu);
  impl_->KillLocked();
}

const base::Event& Process::Exited() const { return impl_->exit_ctx.DoneEvent(); }

const base::Context& Process::ExitContext() const { return impl_->exit_ctx; }

base::Error Process::Wait() {
  Exited().Wait();
  return impl_->result;
}

std::optional<base::Error> Process::WaitFor(base::Duration timeout) {
  if (!Exited().WaitFor(timeout)) return std::nullopt;
  return impl_->result;
}

// ---- Start ----

namespace {

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What a child is started with, prepared before the spawn.
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: the daemon's own
  bool new_group;
  Stdio modes[3];
  int child_ends[3];  // for Stdio::Pipe: the child's end, above 2
};

// The spawn without anything to change in the child beyond its streams, folder, group and
// signals: posix_spawn, which on the target does not copy the daemon's memory.
base::Result<pid_t> SpawnPosix(const SpawnPlan& plan) {
  SpawnSetup setup;
  for (int i = 0; i < 3; ++i) {
    switch (plan.modes[i]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null",
                                         i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe:
        // dup2 onto 0..2 clears close-on-exec there only; the originals close at the exec.
        posix_spawn_file_actions_adddup2(&setup.actions, plan.child_ends[i], i);
        break;
      case Stdio::Stdout:
        // The actions run in order: standard output is in place by now.
        posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
        break;
    }
  }
  if (plan.dir) posix_spawn_file_actions_addchdir_np(&setup.actions, plan.dir);

  short flags = POSIX_SPAWN_SETSIGMASK;
  // Our own descriptors are close-on-exec; this also keeps from the child what the daemon's
  // parent or a library left open without the flag.
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int i = 0; i < 3; ++i) {
    if (plan.modes[i] == Stdio::Inherit) {
      posix_spawn_file_actions_addinherit_np(&setup.actions, i);
    }
  }
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &def);
  flags |= POSIX_SPAWN_SETSIGDEF;
  if (plan.new_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  pid_t pid = -1;
  // posix_spawn reports a failed chdir or exec as its result (the child never runs the program)
  // and has reaped such a child already.
  int rc = ::posix_spawn(&pid, plan.path, &setup.actions, &setup.attr, plan.argv, plan.envp);
  if (rc != 0) return {-1, base::New(std::string("fork/exec ") + plan.path + ": " + ErrnoText(rc))};
  return {pid, {}};
}

// The child's side of SpawnForked, between fork and exec: async-signal-safe calls only. A failure
// sends errno to report_fd and ends the child.
[[noreturn]] void ReportAndExit(int report_fd) {
  const int e = errno;
  [[maybe_unused]] ssize_t n = ::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

[[noreturn]] void ExecForked(const SpawnPlan& plan, const rlimit& limit, int report_fd,
                             int highest_fd) {
  auto fail = [report_fd] { ReportAndExit(report_fd); };
  // The daemon's handlers are no use here, and a signal that comes before the exec must not run
  // one in this copy of it: the caught ones go back to their default action, as the exec would
  // do; SIGPIPE always, as posix_spawn does.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction cur = {};
    if (::sigaction(sig, nullptr, &cur) != 0) continue;
    if (sig == SIGPIPE || (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  if (plan.new_group && ::setpgid(0, 0) != 0) fail();
  for (int i = 0; i < 3; ++i) {
    switch (plan.modes[i]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null: {
        const int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) fail();
        if (fd != i) {
          if (::dup2(fd, i) < 0) fail();
          ::close(fd);
        }
        break;
      }
      case Stdio::Pipe:
        if (::dup2(plan.child_ends[i], i) < 0) fail();
        break;
      case Stdio::Stdout:
        if (::dup2(1, 2) < 0) fail();
        break;
    }
  }
  if (plan.dir && ::chdir(plan.dir) != 0) fail();
  // The limit the daemon was started with, not the one it raised for itself.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail();
    // Whatever the daemon's parent or a library left open without close-on-exec stays out of the
    // child, as with posix_spawn; report_fd closes at the exec too.
#if defined(__linux__) && defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
#endif
  {
    for (int fd = 3; fd < highest_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  ReportAndExit(report_fd);
}

// The spawn for a child that gets a limit of open files other than the daemon's: fork, set the
// limit, exec, as posix_spawn cannot set one. Errors read as SpawnPosix's.
base::Result<pid_t> SpawnForked(const SpawnPlan& plan, const rlimit& limit) {
  auto fail = [&](int e) {
    return base::Result<pid_t>{
        -1, base::New(std::string("fork/exec ") + plan.path + ": " + ErrnoText(e))};
  };
  auto report = Pipe();
  if (!report.ok()) return {-1, report.err};
  // Where the child's sweep of descriptors may stop (where close_range is missing): past the
  // highest one open now, with room for those other threads open meanwhile, rather than at a
  // raised limit that may be in the hundreds of thousands.
  rlimit now = {};
  ::getrlimit(RLIMIT_NOFILE, &now);
  int highest_fd = static_cast<int>(std::min<rlim_t>(now.rlim_cur, INT_MAX));
  if (DIR* d = ::opendir("/dev/fd")) {
    int seen = 2;
    while (dirent* e = ::readdir(d)) seen = std::max(seen, std::atoi(e->d_name));
    ::closedir(d);
    highest_fd = std::min(highest_fd, seen + 1024);
  }

  // No signal handler of the daemon may run in the child before it has put the defaults back.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) ExecForked(plan, limit, report.value.write.get(), highest_fd);
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(fork_errno);
  report.value.write.Close();
  // Also here, so that a kill of the group reaches the child from the start.
  if (plan.new_group) ::setpgid(pid, pid);

  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report.value.read.get(), &child_errno, sizeof child_errno)) < 0 &&
         errno == EINTR) {
  }
  if (n <= 0) return {pid, {}};  // closed by the exec
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return fail(child_errno);
}

// The limit of open files that children get back, once the daemon has raised its own.
std::mutex limit_mu;
std::optional<rlimit> child_open_files;  // guarded by limit_mu

std::optional<rlimit> ChildOpenFilesLimit() {
  std::lock_guard lock(limit_mu);
  return child_open_files;
}

}  // namespace

base::Result<std::unique_ptr<Process>> Start(const Command& cmd, const base::Context* ctx) {
  std::string path = cmd.path;
  if (cmd.path.find('/') == std::string::npos) {
    auto found = LookPath(cmd.path);
    if (!found.ok()) return {nullptr, found.err};
    path = std::move(found.value);
  }
  if (ctx && ctx->Err()) return {nullptr, ctx->Err()};

  IgnoreSigpipe();

  for (const auto& e : cmd.env) {
    if (HasNul(e)) return {nullptr, base::New("exec: environment variable contains NUL")};
  }
  if (HasNul(path) || HasNul(cmd.dir) || HasNul(cmd.path)) {
    return {nullptr, base::New("fork/exec " + path + ": " + ErrnoText(EINVAL))};
  }
  for (const auto& a : cmd.args) {
    if (HasNul(a)) return {nullptr, base::New("fork/exec " + path + ": " + ErrnoText(EINVAL))};
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      return {nullptr, base::New("chdir " + cmd.dir + ": " + ErrnoText(errno))};
    }
  }

  std::vector<std::string> env = cmd.env;
  if (!cmd.dir.empty() && env.empty()) env.push_back("PWD=" + AbsPath(cmd.dir));
  std::vector<std::string> inherited = Environ();
  std::erase_if(inherited, [](const std::string& kv) {
    for (std::string_view name : kWithheldFromChildren) {
      if (kv.size() > name.size() && kv.starts_with(name) && kv[name.size()] == '=') return true;
    }
    return false;
  });
  env = MergeEnv(inherited, env);
  std::vector<std::string> argv;
  argv.reserve(cmd.args.size() + 1);
  argv.push_back(cmd.path);
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());

  // The daemon's ends of the pipes, and the child's ends kept open until the spawn is done.
  Fd parent_ends[3], child_ends[3];
  const Stdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Stdout && i != 2) {
      return {nullptr, base::New("start: only standard error can join standard output")};
    }
    if (modes[i] != Stdio::Pipe) continue;
    auto p = Pipe();
    if (!p.ok()) return {nullptr, base::MakeError<PipeError>(i, p.err.Message())};
    parent_ends[i] = std::move(i == 0 ? p.value.write : p.value.read);
    child_ends[i] = std::move(i == 0 ? p.value.read : p.value.write);
    if (auto err = AboveStdio(child_ends[i])) return {nullptr, err};
  }

  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  SpawnPlan plan{.path = path.c_str(),
                 .argv = cargv.data(),
                 .envp = cenv.data(),
                 .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
                 .new_group = cmd.new_process_group};
  for (int i = 0; i < 3; ++i) {
    plan.modes[i] = modes[i];
    plan.child_ends[i] = child_ends[i].get();
  }
  const std::optional<rlimit> child_limit = ChildOpenFilesLimit();
  auto spawned = child_limit ? SpawnForked(plan, *child_limit) : SpawnPosix(plan);
  if (!spawned.ok()) return {nullptr, spawned.err};
  const pid_t pid = spawned.value;

  auto impl = std::make_unique<Process::Impl>();
  impl->pid = pid;
  impl->own_group = cmd.new_process_group;
  impl->signal_slot = TakeSignalSlot(impl->own_group ? -pid : pid);
  std::tie(impl->exit_ctx, impl->exit_cancel) = base::WithCancel(base::Context::Background());
  Process::Impl* raw = impl.get();
  auto proc = std::make_unique<Process>(std::move(impl));
  proc->stdin_pipe = std::move(parent_ends[0]);
  proc->stdout_pipe = std::move(parent_ends[1]);
  proc->stderr_pipe = std::move(parent_ends[2]);
  if (ctx) {
    raw->ctx = *ctx;
    // Registered before the waiter starts, so the waiter's Reset cannot race this assignment.
    // Runs at once when ctx has ended since the check above.
    raw->ctx_reg = ctx->OnDone([raw] {
      std::lock_guard lock(raw->mu);
      if (raw->KillLocked()) raw->ctx_killed = true;
    });
  }
  {
    auto& c = children();
    std::lock_guard lock(c.mu);
    c.live.insert(raw);
    if (c.closed) {
      std::lock_guard child_lock(raw->mu);
      raw->KillLocked();
    }
  }
  try {
    raw->waiter = std::thread([raw] { raw->Run(); });
  } catch (const std::system_error& e) {
    // Without a waiter nobody would reap the child: end it here rather than leave a zombie.
    proc->Kill();
    raw->Run();
    return {nullptr, base::New(std::string("exec: starting the waiter thread: ") + e.what())};
  }
  return {std::move(proc), {}};
}

base::Error RaiseOpenFilesLimit() {
  std::lock_guard lock(limit_mu);
  rlimit lim = {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::New("getrlimit: " + ErrnoText(errno));
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
#ifdef __APPLE__
  // setrlimit refuses more than the system's limit per process (an unlimited hard limit).
  int per_process = 0;
  size_t size = sizeof per_process;
  if (::sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0 &&
      per_process > 0 && raised.rlim_cur > static_cast<rlim_t>(per_process)) {
    raised.rlim_cur = static_cast<rlim_t>(per_process);
  }
#endif
  if (raised.rlim_cur <= lim.rlim_cur) return {};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return base::New("setrlimit: " + ErrnoText(errno));
  if (!child_open_files) child_open_files = lim;
  return {};
}

void RestoreOpenFilesLimit() {
  std::lock_guard lock(limit_mu);
  if (!child_open_files) return;
  rlimit now = {};
  ::getrlimit(RLIMIT_NOFILE, &now);
  rlimit back = *child_open_files;
  back.rlim_max = now.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &back);
  child_open_files.reset();
}

bool KillAllChildren(base::Duration timeout) {
  auto& c = children();
  std::unique_lock lock(c.mu);
  c.closed = true;
  for (Process::Impl* child : c.live) {
    std::lock_guard child_lock(child->mu);
    child->KillLocked();
  }
  return c.cv.wait_for(lock, timeout, [&] { return c.live.empty(); });
}

void KillAllChildrenFromSignalHandler() {
  for (auto& slot : signal_slots) {
    if (const pid_t target = slot.load(); target != 0) ::kill(target, SIGKILL);
  }
}

}  // namespace brenlow::sys
