// For tests that run the whole program as a child process against the fake service: the program
// with its log read as it comes, temporary folders, fake agents, a release channel, and the
// processes the program may have left behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/https_testing.h"
#include "internal/sys/process.h"
#include "internal/testsupport/files.h"
#include "internal/testsupport/process.h"
#include "testdata/fakeservice/fakeservice.h"

namespace brenlow::e2e {

using std::chrono::seconds;
using testing::FakeService;

using testsupport::Eventually;
using testsupport::ReadFile;
using testsupport::TempDir;

// Whether two files hold the same bytes (compared by cmp: the programs are large, and a test
// built with a sanitizer reads them slowly).
inline bool SameFile(const std::string& a, const std::string& b) {
  auto p = sys::Start({.path = "cmp", .args = {"-s", a, b}, .new_process_group = false});
  return !p.err && !p.value->Wait();
}

// A process as "pid state cmdline", for messages.
inline std::string DescribeProcess(pid_t pid) {
  std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  const std::string state = paren != std::string::npos && paren + 2 < stat.size()
                                ? stat.substr(paren + 2, 1)
                                : std::string("?");
  return std::to_string(pid) + " " + state + " " + cmdline;
}

// The pids of the processes whose /proc/PID/FILE the predicate accepts.
template <typename Pred>
std::vector<pid_t> ProcessesWhere(const char* file, Pred accept) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (accept(ReadFile(std::string("/proc/") + e->d_name + "/" + file))) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return out;
}

// The pids of every process whose environment holds the entry (exactly, as NAME=VALUE).
inline std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  const std::string needle = entry + '\0';
  return ProcessesWhere("environ", [&](const std::string& env) {
    return env.compare(0, needle.size(), needle) == 0 ||
           env.find('\0' + needle) != std::string::npos;
  });
}

// The pids of the children of a process (zombies included).
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  return ProcessesWhere("stat", [&](const std::string& stat) {
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) return false;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return ppid == parent;
  });
}

// Whether sig is pending for the process or for one of its threads (/proc/PID/status: ShdPnd and
// each thread's SigPnd, hexadecimal masks of signal bits).
inline bool SignalPending(pid_t pid, int sig) {
  const auto pendingIn = [sig](const std::string& status) {
    for (const char* key : {"\nShdPnd:", "\nSigPnd:"}) {
      const auto at = status.find(key);
      if (at == std::string::npos) continue;
      const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
      if (mask & (1ULL << (sig - 1))) return true;
    }
    return false;
  };
  const std::string proc = "/proc/" + std::to_string(pid);
  if (pendingIn(ReadFile(proc + "/status"))) return true;
  bool pending = false;
  if (DIR* d = ::opendir((proc + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && pendingIn(ReadFile(proc + "/task/" + e->d_name + "/status"))) {
        pending = true;
      }
    }
    ::closedir(d);
  }
  return pending;
}

// The processes of the list that have not ended (exited or killed, reaped or not) within the
// bound, waiting for each in turn.
inline std::vector<pid_t> StillRunning(const std::vector<pid_t>& pids,
                                       std::chrono::milliseconds bound = seconds(30)) {
  std::vector<pid_t> out;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (pid_t p : pids) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
    if (fd < 0) continue;  // gone already
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    ::close(fd);
    if (ready != 1) out.push_back(p);
  }
  return out;
}

// Waits (bounded) until every process of the list has ended.
inline bool AllGone(const std::vector<pid_t>& pids) { return StillRunning(pids).empty(); }

// One run of the program with its standard error read line by line as it comes. Every process it
// starts, and theirs, carry a mark in their environment, so that whatever outlives the program
// can be found.
class Daemon {
 public:
  Daemon(const std::string& base, const std::vector<std::string>& env,
         const std::vector<std::string>& args = {"-dry-run"},
         const std::string& binary = BRENLOW_E2E_BINARY) {
    static std::atomic<int> runs{0};
    mark_ = "BRENLOW_E2E_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
    sys::Command cmd;
    cmd.path = binary;
    cmd.args = args;
    cmd.env = {"VELMORA_API_KEY=test-key", "VELMORA_API_BASE=" + base, "VELMORA_PROVIDERS=",
               "VELMORA_UPDATE_INTERVAL=", "VELMORA_AUTO_UPDATE=0",    "VELMORA_DEVICE_ID=",
               "VELMORA_DAEMON_ID=",       "HOME=" + home_.path(),     mark_};
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    cmd.stderr_mode = sys::Stdio::Pipe;
    auto started = sys::Start(cmd);
    if (started.err) {
      ADD_FAILURE() << started.err.Message();
      return;
    }
    proc_ = std::move(started.value);
    reader_ = std::thread([this] {
      sys::LineReader lines(proc_->stderr_pipe.get());
      while (auto l = lines.Next()) {
        std::lock_guard lock(mu_);
        lines_.push_back(*l);
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Daemon() {
    if (proc_) proc_->Kill();
    if (reader_.joinable()) reader_.join();
    // Whatever the program left running goes now, so that one test's leftovers cannot spoil the
    // next.
    for (pid_t p : ProcessesWithEnv(mark_)) ::kill(p, SIGKILL);
  }

  pid_t pid() const { return proc_->pid(); }
  void Signal(int sig) { ::kill(proc_->pid(), sig); }
  // Sends sig and waits (bounded) until the program has taken it: pending neither for the process
  // nor for any of its threads. Its handler has then been chosen to run, or its default action.
  bool SignalTaken(int sig) {
    Signal(sig);
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    while (SignalPending(proc_->pid(), sig)) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "signal " << sig << " still pending";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits (bounded) for a line holding text; its index, or -1.
  int WaitLine(const std::string& text, int from = 0) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, seconds(90), [&] {
      for (int i = from; i < static_cast<int>(lines_.size()); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          found = i;
          return true;
        }
      }
      return eof_;
    });
    if (found < 0) ADD_FAILURE() << "no line with \"" << text << "\" in:\n" << LogLocked();
    return found;
  }

  // Waits for the end; the exit status, or 128 + the signal. A sanitizer's report in the log
  // fails the test, whatever the status, and so does any process of this run (an agent, a tool of
  // one) that is still there once the program has ended.
  int Wait(seconds bound = seconds(60)) {
    auto r = proc_->WaitFor(bound);
    if (!r) {
      ADD_FAILURE() << "the daemon did not end:\n" << Log();
      proc_->Kill();
      r = proc_->Wait();
    }
    // What the program killed on its way out may take a moment to go; what is still there after
    // that was left behind. It must not hold the log open and hang the test either.
    std::vector<std::string> leftovers;
    for (pid_t p : StillRunning(ProcessesWithEnv(mark_), seconds(5))) {
      leftovers.push_back(DescribeProcess(p));
      ::kill(p, SIGKILL);
    }
    if (!leftovers.empty()) {
      ADD_FAILURE() << "left running after the program ended: "
                    << ::testing::PrintToString(leftovers);
    }
    reader_.join();
    for (const auto& l : Lines()) {
      if (l.find("Sanitizer") != std::string::npos ||
          l.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << "sanitizer report:\n" << Log();
        break;
      }
    }
    if (!*r) return 0;
    auto* e = base::As<sys::ExitError>(*r);
    return e->signal() ? 128 + e->signal() : e->exit_code();
  }

  // While the program runs: the processes of this run other than the program itself.
  std::vector<pid_t> Descendants() const {
    std::vector<pid_t> out;
    for (pid_t p : ProcessesWithEnv(mark_)) {
      if (p != pid()) out.push_back(p);
    }
    return out;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return LogLocked();
  }
  // The messages of the lines, without the date and time.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }

 private:
  std::string LogLocked() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

  TempDir home_;
  std::string mark_;
  std::unique_ptr<sys::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

inline std::string Text(const base::json::Value& v, const char* key) {
  auto* m = v.Get(key);
  return m && m->GetString() ? std::string(*m->GetString()) : "";
}

inline int CountRequests(FakeService& svc, const std::string& call) {
  int n = 0;
  for (const auto& r : svc.List("requests")) {
    if (Text(r, "url").find("/brenlow/" + call) != std::string::npos) ++n;
  }
  return n;
}

// Writes an executable file.
inline std::string WriteScript(const std::string& path, const std::string& text) {
  testsupport::WriteFile(path, text, 0755);
  return path;
}

// An agent program as a shell script: answers the help probe, and in print mode writes its pid
// and a tool's pid to $dir/pids, prints a line, ignores SIGTERM, SIGHUP and the end of its input,
// and never ends.
inline std::string WriteStubbornAgent(const std::string& dir) {
  return WriteScript(dir + "/agent",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = --help ]; then echo 'Usage: agent -p PROMPT'; exit 0; fi\n"
                     "trap '' TERM HUP INT\n"
                     "sleep 300 &\n"
                     "echo \"$$ $!\" > " +
                         dir + "/pids.tmp\nmv " + dir + "/pids.tmp " + dir +
                         "/pids\n"
                         "echo started\n"
                         "while :; do sleep 1; done\n");
}

// Reads the pids once the agent has printed its line.
inline std::vector<pid_t> ReadPids(FakeService& svc, const std::string& file) {
  EXPECT_TRUE(svc.Wait("messages", R"("match":{"type":"stream","delta":"started\n"})"));
  std::istringstream in(ReadFile(file));
  std::vector<pid_t> pids;
  pid_t p;
  while (in >> p) pids.push_back(p);
  return pids;
}

// Runs a shell script with arguments; fails the test when it fails.
inline void Shell(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"-ec", script, "sh"};
  a.insert(a.end(), args.begin(), args.end());
  auto p = sys::Start({.path = "/bin/sh", .args = a, .new_process_group = false});
  ASSERT_FALSE(p.err) << p.err.Message();
  ASSERT_FALSE(p.value->Wait()) << script;
}

// A release channel over HTTPS publishing version 2.0.0 of a program (by default the stamped
// build of this one), and version 1.0.0 of this program installed as "velmora" in a folder of its
// own.
struct SelfUpdateSetup {
  TempDir release, install;
  std::string certs = sys::testing::TrustTestCA();
  sys::testing::TestServer server{release.path()};
  std::string velmora = install.path() + "/velmora";

  explicit SelfUpdateSetup(const std::string& published = BRENLOW_E2E_V2_BINARY) {
    Shell(R"(cd "$1"; mkdir stage; cp "$2" stage/velmora
             tar -C stage -czf velmora-cli-2.0.0-linux-amd64.tar.gz velmora
             sha256sum velmora-cli-2.0.0-linux-amd64.tar.gz > checksums.txt
             echo 2.0.0 > version.txt; cp "$3" "$4")",
          {release.path(), published, BRENLOW_E2E_V1_BINARY, velmora});
  }
  std::vector<std::string> Env() const {
    return {"VELMORA_AUTO_UPDATE=1", "VELMORA_RELEASE_BASE=" + server.https + "/files",
            "SSL_CERT_FILE=" + certs + "/ca.pem", "BRENLOW_TEST_FIRST_UPDATE_DELAY=50ms"};
  }
};

}  // namespace brenlow::e2e
