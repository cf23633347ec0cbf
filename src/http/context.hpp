#pragma once

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <memory>
#include <string_view>
#include <utility>

#include "util/deadline.hpp"
#include "util/interest.hpp"

namespace quorvia::http {

// A key for one kind of request-context value. The key object's identity is the key, so a value
// can be reached only by code that can name the key object; a layer keeps its key private to
// its own source file.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// What a request carries through its layers: its deadline and a few typed values.
class Context {
 public:
  util::Deadline deadline() const { return deadline_; }
  void setDeadline(util::Deadline deadline) { deadline_ = deadline; }

  // The socket of the request's connection, which interest() asks whether the client is gone.
  void setClientSocket(int socket) { clientSocket_ = socket; }
  // Until when, and while what, work done for the request is wanted (for work that may wait
  // in a queue).
  util::Interest interest() const { return util::Interest{deadline_, clientSocket_}; }

  template <class T>
  void set(const ContextKey<T>& key, T value) {
    auto holder = std::make_shared<T>(std::move(value));
    for (auto& entry : entries_) {
      if (entry.key == &key) {
        entry.value = std::move(holder);
        return;
      }
    }
    entries_.push_back(Entry{&key, std::move(holder)});
  }

  // The value stored under key, or null when there is none.
  template <class T>
  const T* get(const ContextKey<T>& key) const {
    for (const auto& entry : entries_) {
      if (entry.key == &key)
        return static_cast<const T*>(entry.value.get());
    }
    return nullptr;
  }

 private:
  struct Entry {
    const void* key;
    std::shared_ptr<void> value;
  };
  util::Deadline deadline_ = util::kNoDeadline;
  int clientSocket_ = -1;
  // A request carries one or two values: inline, so that storing them allocates only the
  // values themselves.
  boost::container::small_vector<Entry, 2> entries_;
};

}  // namespace quorvia::http
