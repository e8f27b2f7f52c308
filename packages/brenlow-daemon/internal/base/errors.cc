/*
 * Builds error chains where each node holds its full message and a shared pointer to its cause; Is
 * walks those pointers comparing node identity.
 */
#include "internal/base/errors.h"

namespace brenlow::base {

const std::string& Error::Message() const {
  // Static, so a no-error Message still returns a reference that outlives the call.
  static const std::string empty;
  return node_ ? node_->message() : empty;
}

Error New(std::string message) {
  return Error(std::make_shared<const ErrorNode>(std::move(message), nullptr));
}

Error Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return Error(std::make_shared<const ErrorNode>(std::move(msg), cause.node()));
}

Error WrapMessage(std::string message, const Error& cause) {
  return Error(std::make_shared<const ErrorNode>(std::move(message), cause.node()));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err, because no node in a chain is null.
  if (!target) return !err;
  for (auto n = err.node(); n; n = n->cause()) {
    if (n == target.node()) return true;
  }
  return false;
}

}  // namespace brenlow::base
