#include "internal/base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brenlow::base {

namespace {

// The error values live forever: the timer thread may end a context while statics are being
// destroyed at exit. The public constants are copies, so identity holds.
const Error& CanceledError() {
  static const Error* const err = new Error(New("context canceled"));
  return *err;
}
const Error& DeadlineExceededError() {
  static const Error* const err = new Error(New("context deadline exceeded"));
  return *err;
}

}  // namespace

const Error Canceled = CanceledError();
const Error DeadlineExceeded = DeadlineExceededError();

namespace {

// Condition variables get waits of at most this length, so that far-away times (time_point::max)
// never reach the conversion to the OS's time representation; callers loop anyway.
constexpr auto kMaxWaitSlice = std::chrono::hours(24);

Clock::time_point WaitLimit(Clock::time_point until) {
  auto now = Clock::now();
  if (until - now > kMaxWaitSlice) return now + kMaxWaitSlice;
  return until;
}

Clock::time_point AddSaturated(Clock::time_point t, Duration d) {
  if (d > Duration::zero() && t > Clock::time_point::max() - d) return Clock::time_point::max();
  if (d < Duration::zero() && t < Clock::time_point::min() - d) return Clock::time_point::min();
  return t + d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events

namespace {

// One WaitAny call: the events it waits on point at it while it sleeps.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

}  // namespace

// Lock order: State::mu, then Waiter::mu. A waiter never holds its own mutex while taking a
// state's, so Set can wake waiters while the state's lock keeps them registered (and alive).
struct Event::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> set{false};
  std::vector<Waiter*> waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}
Event::~Event() = default;

void Event::Set() {
  if (state_->set.load(std::memory_order_acquire)) return;
  // Once the flag is up, a waiter may return and destroy this Event while the wake-ups below are
  // still going on: they run on a state that this call keeps alive, and touch nothing else.
  const std::shared_ptr<State> keep = state_;
  State& s = *keep;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.set.load(std::memory_order_relaxed)) return;
  s.set.store(true, std::memory_order_release);
  for (Waiter* w : s.waiters) {
    std::lock_guard<std::mutex> wl(w->mu);
    w->fired = true;
    w->cv.notify_one();
  }
  s.cv.notify_all();
}

bool Event::IsSet() const { return state_->set.load(std::memory_order_acquire); }

void Event::Wait() const {
  State& s = *state_;
  if (s.set.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return s.set.load(std::memory_order_relaxed); });
}

bool Event::WaitFor(Duration timeout) const {
  State& s = *state_;
  if (s.set.load(std::memory_order_acquire)) return true;
  const auto until = AddSaturated(Clock::now(), timeout);
  std::unique_lock<std::mutex> lock(s.mu);
  while (!s.set.load(std::memory_order_relaxed)) {
    if (Clock::now() >= until) return false;
    s.cv.wait_until(lock, WaitLimit(until));
  }
  return true;
}

int WaitAny(std::span<const Event* const> events, std::optional<Clock::time_point> until) {
  auto first_set = [&]() -> int {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i] && events[i]->IsSet()) return static_cast<int>(i);
    }
    return kTimedOut;
  };
  if (int i = first_set(); i != kTimedOut) return i;
  if (until && Clock::now() >= *until) return kTimedOut;

  // Hold the states so that an event destroyed during the wait cannot leave a dangling waiter.
  std::vector<std::shared_ptr<Event::State>> states;
  states.reserve(events.size());
  for (const Event* e : events) {
    if (e) states.push_back(e->state_);
  }

  Waiter w;
  bool already = false;
  size_t registered = 0;
  for (; registered < states.size(); ++registered) {
    Event::State& s = *states[registered];
    std::lock_guard<std::mutex> lock(s.mu);
    // Checked under the state's lock: a Set that follows sees the waiter, one that went before
    // is seen here. Either way the wake-up is not lost.
    if (s.set.load(std::memory_order_relaxed)) {
      already = true;
      break;
    }
    s.waiters.push_back(&w);
  }

  if (!already) {
    std::unique_lock<std::mutex> lock(w.mu);
    while (!w.fired) {
      if (until) {
        if (Clock::now() >= *until) break;
        w.cv.wait_until(lock, WaitLimit(*until));
      } else {
        w.cv.wait(lock);
      }
    }
  }

  for (size_t i = 0; i < registered; ++i) {
    Event::State& s = *states[i];
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = std::find(s.waiters.begin(), s.waiters.end(), &w);
    if (it != s.waiters.end()) {
      *it = s.waiters.back();
      s.waiters.pop_back();
    }
  }
  return first_set();
}

// ---------------------------------------------------------------------------------------------
// The shared timer thread

struct Timer::Entry {
  enum class State { kPending, kRunning, kDone, kStopped };
  using Key = std::pair<Clock::time_point, uint64_t>;

  Key key;
  std::function<void()> fn;
  State state = State::kPending;  // guarded by the scheduler's mutex
};

namespace {

// All timers of the process, due in key order (due time, then creation order). The thread starts
// with the first timer and sleeps until the earliest due time; it is detached and the scheduler is
// never destroyed, so neither outlives the other at process exit.
class Scheduler {
 public:
  static Scheduler& Get() {
    static Scheduler* const s = new Scheduler();
    return *s;
  }

  std::shared_ptr<Timer::Entry> Add(Clock::time_point due, std::function<void()> fn) {
    auto e = std::make_shared<Timer::Entry>();
    e->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mu_);
    e->key = {due, next_seq_++};
    bool earliest = queue_.empty() || e->key < queue_.begin()->first;
    queue_.emplace(e->key, e);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    } else if (earliest) {
      cv_.notify_one();
    }
    return e;
  }

  bool Stop(Timer::Entry& e) {
    std::unique_lock<std::mutex> lock(mu_);
    switch (e.state) {
      case Timer::Entry::State::kPending:
        queue_.erase(e.key);
        e.state = Timer::Entry::State::kStopped;
        lock.unlock();
        e.fn = nullptr;  // release what it captured now, not when the handle goes
        return true;
      case Timer::Entry::State::kRunning:
        // On the timer thread nothing else runs: either fn stops its own timer or the entry is
        // not really running concurrently; waiting would deadlock.
        if (std::this_thread::get_id() != thread_id_) {
          done_cv_.wait(lock, [&] { return e.state != Timer::Entry::State::kRunning; });
        }
        return false;
      default:
        return false;
    }
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    thread_id_ = std::this_thread::get_id();
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first.first) {
        cv_.wait_until(lock, WaitLimit(it->first.first));
        continue;
      }
      std::shared_ptr<Timer::Entry> e = std::move(it->second);
      queue_.erase(it);
      e->state = Timer::Entry::State::kRunning;
      std::function<void()> fn = std::move(e->fn);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      e->state = Timer::Entry::State::kDone;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;       // the queue's head changed
  std::condition_variable done_cv_;  // a timer function returned
  std::map<Timer::Entry::Key, std::shared_ptr<Timer::Entry>> queue_;
  uint64_t next_seq_ = 0;
  bool started_ = false;
  std::thread::id thread_id_;
};

}  // namespace

Timer AfterFunc(Duration delay, std::function<void()> fn) {
  Timer t;
  t.entry_ = Scheduler::Get().Add(AddSaturated(Clock::now(), delay), std::move(fn));
  return t;
}

Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (!entry_) return false;
  return Scheduler::Get().Stop(*entry_);
}

// ---------------------------------------------------------------------------------------------
// Contexts

namespace detail {

struct CallbackEntry {
  std::function<void()> fn;
  // All guarded by the node's mutex.
  std::list<std::shared_ptr<CallbackEntry>>::iterator pos;
  bool listed = false;   // still in the node's list, not yet taken by the canceller
  bool removed = false;  // the Registration let go; must not run any more
  bool running = false;
  std::thread::id runner;
};

struct ContextNode {
  ContextNode() = default;
  ContextNode(const ContextNode&) = delete;
  ContextNode& operator=(const ContextNode&) = delete;
  ~ContextNode();

  const bool never_ends = false;
  std::optional<Clock::time_point> deadline;  // fixed before the node is shared

  std::mutex mu;
  std::condition_variable callback_done;  // a callback of this node returned
  std::atomic<bool> ended{false};         // fast path for Err(); err is the truth
  Error err;
  // The parent that lists this node among its children; dropped once it no longer does.
  std::shared_ptr<ContextNode> parent;
  std::unordered_map<ContextNode*, std::weak_ptr<ContextNode>> children;
  std::list<std::shared_ptr<CallbackEntry>> callbacks;
  Timer timer;

  Event done;

  explicit ContextNode(bool background) : never_ends(background) {}
};

namespace {

void Unlink(ContextNode* child, const std::shared_ptr<ContextNode>& parent) {
  if (!parent) return;
  std::lock_guard<std::mutex> lock(parent->mu);
  parent->children.erase(child);
}

}  // namespace

ContextNode::~ContextNode() {
  // Nobody else holds this node any more, so its fields are ours; a parent that is cancelling
  // right now finds the weak pointer expired.
  Unlink(this, parent);
}

namespace {

const std::shared_ptr<ContextNode>& BackgroundNode() {
  // Never destroyed: contexts may be used from static destructors and the timer thread.
  static const auto* const node =
      new std::shared_ptr<ContextNode>(std::make_shared<ContextNode>(/*background=*/true));
  return *node;
}

// Ends node and its whole subtree with err, unless ended already. First every node of the
// subtree is marked (so that no descendant reads as live once any of them reads as ended), then
// events are set and callbacks run, on this thread.
void CancelNode(const std::shared_ptr<ContextNode>& root, const Error& err) {
  struct Ended {
    std::shared_ptr<ContextNode> node;
    std::list<std::shared_ptr<CallbackEntry>> callbacks;
    std::shared_ptr<ContextNode> parent;
    Timer timer;
  };
  std::vector<Ended> ended;
  std::vector<std::shared_ptr<ContextNode>> todo{root};
  while (!todo.empty()) {
    std::shared_ptr<ContextNode> n = std::move(todo.back());
    todo.pop_back();
    std::unordered_map<ContextNode*, std::weak_ptr<ContextNode>> children;
    Ended e;
    {
      std::lock_guard<std::mutex> lock(n->mu);
      if (n->err || n->never_ends) continue;
      n->err = err;
      n->ended.store(true, std::memory_order_release);
      children.swap(n->children);
      e.callbacks.swap(n->callbacks);
      for (auto& cb : e.callbacks) cb->listed = false;
      e.parent = std::move(n->parent);
      e.timer = std::move(n->timer);
    }
    for (auto& [raw, weak] : children) {
      if (auto c = weak.lock()) todo.push_back(std::move(c));
    }
    e.node = std::move(n);
    ended.push_back(std::move(e));
  }

  // Forget the root in its parent before anyone can see it ended (descendants' parents have
  // dropped their lists already), and stop pending deadlines: on the timer thread, when a
  // deadline ends the node, Stop returns without waiting for itself.
  for (Ended& e : ended) {
    Unlink(e.node.get(), e.parent);
    e.parent.reset();
    e.timer.Stop();
  }
  for (Ended& e : ended) e.node->done.Set();
  for (Ended& e : ended) {
    ContextNode& n = *e.node;
    for (auto& cb : e.callbacks) {
      {
        std::lock_guard<std::mutex> lock(n.mu);
        if (cb->removed) continue;
        cb->running = true;
        cb->runner = std::this_thread::get_id();
      }
      std::function<void()> fn = std::move(cb->fn);
      fn();
      fn = nullptr;
      std::lock_guard<std::mutex> lock(n.mu);
      cb->running = false;
      cb->removed = true;
      n.callback_done.notify_all();
    }
  }
}

}  // namespace

std::size_t ChildCount(const Context& ctx) {
  std::lock_guard<std::mutex> lock(ctx.node()->mu);
  return ctx.node()->children.size();
}

}  // namespace detail

using detail::CallbackEntry;
using detail::ContextNode;

// ---- Registration

Registration::Registration(Registration&& other) noexcept
    : node_(std::move(other.node_)), entry_(std::move(other.entry_)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    node_ = std::move(other.node_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  if (!entry_) return;
  std::shared_ptr<ContextNode> node = std::move(node_);
  std::shared_ptr<CallbackEntry> entry = std::move(entry_);
  std::function<void()> dropped;
  {
    std::unique_lock<std::mutex> lock(node->mu);
    if (entry->listed) {
      node->callbacks.erase(entry->pos);
      entry->listed = false;
    }
    entry->removed = true;
    // A callback that resets its own registration must not wait for itself.
    if (entry->running && entry->runner != std::this_thread::get_id()) {
      node->callback_done.wait(lock, [&] { return !entry->running; });
    }
    if (!entry->running) dropped = std::move(entry->fn);
  }
  // dropped is destroyed here, outside the lock: its captures may own anything.
}

// ---- Context

Context Context::Background() { return Context(detail::BackgroundNode()); }

Context::Context() : node_(detail::BackgroundNode()) {}

const std::shared_ptr<detail::ContextNode>& Context::node() const {
  return node_ ? node_ : detail::BackgroundNode();
}

Error Context::Err() const {
  ContextNode& n = *node();
  if (!n.ended.load(std::memory_order_acquire)) return Error();
  std::lock_guard<std::mutex> lock(n.mu);
  return n.err;
}

std::optional<Clock::time_point> Context::Deadline() const { return node()->deadline; }

Registration Context::OnDone(std::function<void()> fn) const {
  const auto& n = node();
  Registration reg;
  if (n->never_ends) return reg;
  {
    std::lock_guard<std::mutex> lock(n->mu);
    if (!n->err) {
      auto entry = std::make_shared<CallbackEntry>();
      entry->fn = std::move(fn);
      n->callbacks.push_back(entry);
      entry->pos = std::prev(n->callbacks.end());
      entry->listed = true;
      reg.node_ = n;
      reg.entry_ = std::move(entry);
      return reg;
    }
  }
  fn();
  return reg;
}

const Event& Context::DoneEvent() const { return node()->done; }

Error Context::Wait() const {
  DoneEvent().Wait();
  return Err();
}

namespace {

// A child of parent, already ended when parent has ended, else listed among parent's children.
std::shared_ptr<ContextNode> Derive(const std::shared_ptr<ContextNode>& parent,
                                    std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<ContextNode>();
  child->deadline = deadline;
  if (parent->never_ends) return child;
  std::lock_guard<std::mutex> lock(parent->mu);
  if (parent->err) {
    // Nobody else knows the child yet; its event has no waiters.
    child->err = parent->err;
    child->ended.store(true, std::memory_order_release);
    child->done.Set();
  } else {
    parent->children.emplace(child.get(), child);
    child->parent = parent;
  }
  return child;
}

}  // namespace

// ---- CancelFunc

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    node_ = std::move(other.node_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() const {
  if (node_) detail::CancelNode(node_, CanceledError());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  const auto& p = parent.node();
  auto child = Derive(p, p->deadline);
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  const auto& p = parent.node();
  if (p->deadline && *p->deadline <= deadline) {
    // The parent ends first and takes this child with it: no timer of its own.
    return WithCancel(parent);
  }
  auto child = Derive(p, deadline);
  if (Clock::now() >= deadline) {
    detail::CancelNode(child, DeadlineExceededError());
  } else {
    std::weak_ptr<ContextNode> weak = child;
    Timer t = AfterFunc(deadline - Clock::now(), [weak] {
      if (auto n = weak.lock()) detail::CancelNode(n, DeadlineExceededError());
    });
    // When the child ended meanwhile, t stops as it goes out of scope, after the lock.
    std::lock_guard<std::mutex> lock(child->mu);
    if (!child->err) child->timer = std::move(t);
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, AddSaturated(Clock::now(), timeout));
}

}  // namespace brenlow::base
