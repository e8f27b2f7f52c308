// Child processes without a shell: argument lists, working folder, environment, pipes, the PATH
// search, kill, wait, and binding to a cancellation context. Every descriptor the daemon opens is
// close-on-exec, and Start closes any other descriptor above 2 in the child before the program
// runs, so a child inherits exactly its three standard streams.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/sys/fd.h"

namespace brenlow::sys {

// What a child's standard stream is connected to.
enum class Stdio {
  Inherit,  // the daemon's own stream (standard error shared with the log)
  Null,     // the null device
  Pipe,     // a new pipe; the daemon's end is in Process::stdin/stdout/stderr
};

struct Command {
  // Program name or path. A name without "/" is looked up with LookPath; a name with "/" is used
  // as given.
  std::string path;
  std::vector<std::string> args;  // the arguments after the program name
  std::string dir;                // working folder; empty: the daemon's own
  // Entries name=value added after the inherited environment; a later entry replaces an earlier
  // one of the same name. When dir is set and env is empty, PWD is set to dir's absolute path.
  std::vector<std::string> env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Inherit;
  // Start the child as the leader of a new process group, so that Kill reaches the tools it
  // starts itself. On for every agent child.
  bool new_process_group = true;
};

// How a child ended, as Go prints it: "exit status 3", "signal: killed", "signal: terminated",
// "signal: segmentation fault (core dumped)".
class ExitError : public base::ErrorNode {
 public:
  ExitError(int exit_code, int signal, bool core_dumped = false);
  int exit_code() const { return exit_code_; }  // -1 when ended by a signal
  int signal() const { return signal_; }        // 0 when it exited
 private:
  int exit_code_;
  int signal_;
};

class Process {
 public:
  ~Process();  // kills and reaps a child that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The daemon's ends of the pipes asked for (invalid Fd otherwise). Callers may take them.
  Fd stdin_pipe, stdout_pipe, stderr_pipe;

  // SIGKILL to the child's process group (or the child alone without a group of its own). Safe
  // from any thread, also after the child has exited (then it does nothing).
  void Kill();
  // Set once the child has exited and been reaped.
  const base::Event& Exited() const;
  // Waits for the exit. No error for status 0, else an ExitError. Callable from several threads
  // and more than once; every call gives the same result. As in Go, a child that the context's
  // kill reached but that exited with status 0 all the same gives the context's error.
  base::Error Wait();
  // As Wait, bounded: nullopt when the child has not exited within the timeout.
  std::optional<base::Error> WaitFor(base::Duration timeout);

  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);

 private:
  pid_t pid_ = -1;
  std::unique_ptr<Impl> impl_;
};

// Starts the command. When ctx is given, the child is bound to it: when ctx ends, the child's
// group is killed at once. A ctx that has ended already fails the start with ctx's error. Errors
// read as Go's: `exec: "name": executable file not found in $PATH`, `fork/exec /p: permission
// denied`, `chdir /d: no such file or directory`.
base::Result<std::unique_ptr<Process>> Start(const Command& cmd,
                                             const base::Context* ctx = nullptr);

// The PATH search: each folder of PATH in order, the first regular file with an execute bit. A
// relative folder ("", ".", "bin") never finds a program. A name with "/" is checked as given.
// Error: `exec: "name": executable file not found in $PATH`.
base::Result<std::string> LookPath(const std::string& name);
// LookPath against an explicit PATH value instead of the environment.
base::Result<std::string> LookPathIn(const std::string& name, const std::string& path_value);

// Go's name for a signal ("killed", "terminated", "interrupt"); "signal N" for one without a name.
std::string SignalName(int sig);

// The daemon's environment as name=value entries; getenv that tells unset from empty; setenv.
// These three are safe against each other, not against getenv/setenv called directly. The daemon
// changes its environment (PATH) only at start-up, before other threads exist.
std::vector<std::string> Environ();
std::optional<std::string> Getenv(const std::string& name);
void Setenv(const std::string& name, const std::string& value);
// base followed by extra with duplicate names removed in favour of the later entry; each kept
// entry stands where its last occurrence stood (Go's rule for a command's environment). Entries
// without "=" are kept as they are, empty entries and entries holding a NUL byte are dropped.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra);

}  // namespace brenlow::sys
