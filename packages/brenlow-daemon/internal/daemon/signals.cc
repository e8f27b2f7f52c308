#include "internal/daemon/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/scope.h"
#include "internal/sys/fd.h"

namespace brenlow::daemon {
namespace {

// The handler only writes one byte to a pipe (async-signal-safe); a thread of ours reads it and
// cancels the context. The write end is a plain int the handler can read without locks.
std::atomic<int> g_wake_fd{-1};

void OnSignal(int) {
  const int saved = errno;
  const int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);  // a full pipe already holds a wake-up
  }
  errno = saved;
}

// Set by the release: what a signal that ends the process runs first.
std::atomic<void (*)()> g_last_words{nullptr};

// A signal after the release: the last words, then the signal's default action, which ends the
// process once this handler returns (the signal is blocked until then).
void OnLateSignal(int sig) {
  const int saved = errno;
  if (auto fn = g_last_words.load()) fn();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  ::raise(sig);
  errno = saved;
}

struct Watch {
  std::vector<int> signals;
  sys::Fd signal_read, signal_write;  // the handler's pipe
  sys::Fd stop_read, stop_write;      // ends the thread
  std::thread thread;
};

void SetAction(const std::vector<int>& signals, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : signals) ::sigaction(s, &sa, nullptr);
}

}  // namespace

std::pair<base::Context, std::function<void()>> NotifyContext(const base::Context& parent,
                                                              std::initializer_list<int> signals,
                                                              void (*last_words)()) {
  auto [ctx, cancel_ctx] = base::WithCancel(parent);
  auto w = std::make_shared<Watch>();
  w->signals.assign(signals.begin(), signals.end());

  auto sig_pipe = sys::Pipe();
  auto stop_pipe = sys::Pipe();
  if (sig_pipe.err || stop_pipe.err) {
    // Without a pipe the signals keep their default action: they still end the process.
    auto owned = std::make_shared<base::CancelFunc>(std::move(cancel_ctx));
    return {ctx, [owned] { (*owned)(); }};
  }
  w->signal_read = std::move(sig_pipe.value.read);
  w->signal_write = std::move(sig_pipe.value.write);
  w->stop_read = std::move(stop_pipe.value.read);
  w->stop_write = std::move(stop_pipe.value.write);
  ::fcntl(w->signal_write.get(), F_SETFL, O_NONBLOCK);

  auto cancel_shared = std::make_shared<base::CancelFunc>(std::move(cancel_ctx));
  // The watcher starts before the handler is installed: a thread refused at a limit on threads
  // leaves the signals with their default action, as a missing pipe does.
  try {
    w->thread = std::thread([w = w.get(), cancel_shared] {
      pollfd fds[2] = {{w->signal_read.get(), POLLIN, 0}, {w->stop_read.get(), POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents) {
          // The first signal cancels; the handler stays installed and absorbs the later ones.
          char buf[64];
          [[maybe_unused]] ssize_t n = ::read(w->signal_read.get(), buf, sizeof buf);
          (*cancel_shared)();
        }
      }
    });
  } catch (const std::system_error&) {
    return {ctx, [cancel_shared] { (*cancel_shared)(); }};
  }
  g_wake_fd.store(w->signal_write.get());
  SetAction(w->signals, OnSignal);

  auto release = base::OnceFunc([w, cancel_shared, last_words] {
    g_last_words.store(last_words);
    SetAction(w->signals, last_words ? OnLateSignal : SIG_DFL);
    g_wake_fd.store(-1);
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(w->stop_write.get(), &b, 1);
    if (w->thread.get_id() == std::this_thread::get_id()) {
      w->thread.detach();
    } else {
      w->thread.join();
    }
    (*cancel_shared)();
  });
  return {ctx, std::move(release)};
}

}  // namespace brenlow::daemon
