// Child processes without a shell: argument lists, working folder, environment, pipes, the PATH
// search, kill, wait, and binding to a cancellation context. Every descriptor the daemon opens is
// close-on-exec, and Start closes any other descriptor above 2 in the child before the program
// runs, so a child inherits exactly its three standard streams.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  Stdout,   // standard error only: the same stream as standard output (both in the order written)
};

struct Command {
  // Program name or path. A name without "/" is looked up with LookPath; a name with "/" is used
  // as given.
  std::string path;
  std::vector<std::string> args;  // the arguments after the program name
  std::string dir;                // working folder; empty: the daemon's own
  // Entries name=value added after the inherited environment; a later entry replaces an earlier
  // one of the same name. When dir is set and env is empty, PWD is set to dir's absolute path.
  // The inherited environment never holds the names of kWithheldFromChildren; an entry here is
  // passed as given.
  std::vector<std::string> env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Inherit;
  // Start the child as the leader of a new process group, so that Kill reaches the tools it
  // starts itself. On for every agent child.
  bool new_process_group = true;
};

// Variables of the daemon's environment that no child inherits: the API key serves the daemon
// alone, and an agent, with every tool it runs, has no use for it. The daemon's re-execution of
// itself after an update (an exec, not a child) keeps its environment whole.
inline constexpr std::string_view kWithheldFromChildren[] = {"VELMORA_API_KEY"};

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

// Start's error when the pipe for one of the child's standard streams could not be made. Its
// message is the platform's ("pipe: too many open files"); stream is 0, 1 or 2.
class PipeError : public base::ErrorNode {
 public:
  PipeError(int stream, const std::string& message)
      : base::ErrorNode(message, nullptr), stream_(stream) {}
  int stream() const { return stream_; }

 private:
  int stream_;
};

class Process {
 public:
  // Kills the child's group (what the child left running in it included) and reaps the child:
  // a Process ends everything of its group when it goes.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The daemon's ends of the pipes asked for (invalid Fd otherwise). Callers may take them.
  Fd stdin_pipe, stdout_pipe, stderr_pipe;

  // SIGKILL to the child's process group (or the child alone without a group of its own). Safe
  // from any thread. The group is reached also after the leader has exited: the leader is kept
  // unreaped (a zombie) until a kill has gone to its group or the Process is destroyed, so its
  // pid, which is the group's id, cannot have been handed to anyone else meanwhile. Once the
  // leader has been reaped, Kill does nothing.
  void Kill();
  // Set once the child has exited (its exit status is known; Wait returns at once).
  const base::Event& Exited() const;
  // A context that ends when the child has exited, for waits and reads that end some time after
  // the exit (StopSignal::StopAfter).
  const base::Context& ExitContext() const;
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

// Kills the process group of every child still known to this process (or the child alone, when
// it has no group of its own) and waits up to timeout for all of them to be reaped; false when
// some were not. Agents lead groups of their own, so nothing reaches them when the daemon ends
// or replaces its image: call this first. It is final: every child started afterwards is killed
// at once.
inline constexpr base::Duration kKillAllChildrenTimeout = std::chrono::seconds(5);
bool KillAllChildren(base::Duration timeout = kKillAllChildrenTimeout);
// As KillAllChildren without the wait and without the closing, and safe in a signal handler: for
// a signal that is about to end the process by its default action.
void KillAllChildrenFromSignalHandler();

// Raises this process's soft limit of open files to its hard limit (on macOS at most the
// system's limit per process), so that many jobs at once do not run out of descriptors, and has
// every child started from then on set the soft limit back, before its program runs, to the one
// the process had: programs expect the usual limit (some size tables by it, some cannot use
// descriptors past FD_SETSIZE). Nothing changes when the soft limit is the hard one already.
// Call at start-up; a later call keeps the limit recorded first. Error "setrlimit: ...": the
// limit stays as it was and children start as before.
base::Error RaiseOpenFilesLimit();
// Undoes RaiseOpenFilesLimit: the soft limit goes back and children start as before (for tests).
void RestoreOpenFilesLimit();

// The PATH search: each folder of PATH in order ("" means "."); the first folder that holds the
// name as a file that is not a folder and that this process's effective user may execute decides.
// When that folder is relative ("", ".", "bin") the program counts as not found, so that what runs
// never depends on the daemon's working folder. A name with "/" is checked as given.
// Error: `exec: "name": executable file not found in $PATH`.
base::Result<std::string> LookPath(const std::string& name);
// LookPath against an explicit PATH value instead of the environment.
base::Result<std::string> LookPathIn(const std::string& name, const std::string& path_value);

// Go's name for a signal ("killed", "terminated", "interrupt"); "signal N" for one without a name.
std::string SignalName(int sig);

// The daemon's environment as name=value entries; getenv that tells unset from empty; setenv,
// false when the environment refuses the change. These three are safe against each other, not
// against getenv/setenv called directly, so the daemon touches its environment only through them.
// It changes its environment (PATH) only at start-up, before other threads exist.
std::vector<std::string> Environ();
std::optional<std::string> Getenv(const std::string& name);
bool Setenv(const std::string& name, const std::string& value);

// Lexical path cleaning, as Go's filepath.Clean: repeated "/" become one, "." segments go, ".."
// removes the segment before it (a rooted path never climbs above "/"), no trailing "/"; an empty
// result is ".".
std::string CleanPath(std::string_view path);
// base followed by extra with duplicate names removed in favour of the later entry; each kept
// entry stands where its last occurrence stood (Go's rule for a command's environment). Entries
// without "=" are kept as they are, empty entries and entries holding a NUL byte are dropped.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra);

}  // namespace brenlow::sys
