// Errors as values: a one-line message, an optional wrapped cause that stays inspectable, named
// sentinels compared by identity and typed errors found anywhere in the chain.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace brenlow::base {

class Error;

// One link of an error chain. Typed errors derive from it and add their own fields.
class ErrorNode {
 public:
  ErrorNode(std::string message, std::shared_ptr<const ErrorNode> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  virtual ~ErrorNode() = default;

  const std::string& message() const { return message_; }
  const std::shared_ptr<const ErrorNode>& cause() const { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const ErrorNode> cause_;
};

// A nullable handle: a default-constructed Error means "no error". Copies share the node, so a
// sentinel stays identical to itself through any number of copies.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  // The whole message, causes included; empty when there is no error.
  const std::string& Message() const;
  // The wrapped cause, or no error.
  Error Unwrap() const { return node_ ? Error(node_->cause()) : Error(); }

  // Identity: the same node, or both empty.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  const std::shared_ptr<const ErrorNode>& node() const { return node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A new error with the given message and no cause.
Error New(std::string message);

// fmt-formatted New: Errorf("unsupported provider {} (want claude|codex)", Quote(p)).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause" with the cause inspectable (Go's "%s: %w"). A missing cause gives no error.
Error Wrap(std::string_view context, const Error& cause);

// An error whose whole message is given by the caller and whose cause stays inspectable, for
// formats where the cause does not stand at the end ("%w: %s (%v)").
Error WrapMessage(std::string message, const Error& cause);

// True when target is err or any cause in err's chain (identity).
bool Is(const Error& err, const Error& target);

// The first node in err's chain that is of type T, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (auto n = err.node(); n; n = n->cause()) {
    if (auto t = dynamic_cast<const T*>(n.get())) return t;
  }
  return nullptr;
}

// Makes a typed error: MakeError<AuthError>(status, body, op).
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A value together with an error, for operations that return both (Go's (T, error)).
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  bool ok() const { return !err; }
};

}  // namespace brenlow::base
