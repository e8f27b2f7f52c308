#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/time_internal.h"

namespace brenlow::base {

using detail::AddSaturated;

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
