#pragma once

#include <memory>
#include <string>
#include <utility>

namespace quorvia::util {

// An error as a value. An empty Error means success. A value made by New has an identity of its
// own, so shared errors such as "not found" are compared with is(), which also looks through
// every error that wraps them.
class Error {
 public:
  Error() = default;

  static Error New(std::string text) {
    return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
  }
  // An error whose text is "context: cause" and that still is() its cause.
  static Error wrap(std::string_view context, const Error& cause) {
    std::string text(context);
    if (cause) {
      text += ": ";
      text += cause.text();
    }
    return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
  }

  explicit operator bool() const noexcept { return node_ != nullptr; }

  const std::string& text() const noexcept {
    static const std::string none;
    return node_ ? node_->text : none;
  }

  // True when err is target or wraps it, at any depth.
  friend bool is(const Error& err, const Error& target) noexcept {
    if (!target.node_)
      return !err.node_;
    for (const Node* n = err.node_.get(); n; n = n->cause.get()) {
      if (n == target.node_.get())
        return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

}  // namespace quorvia::util
