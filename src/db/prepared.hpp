#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace quorvia::db {

// A named statement that every connection prepares before it first runs it (prepared
// statements exist per connection). Made by Pool::prepare; closed by Pool::closeStatement.
class Prepared {
 public:
  Prepared(std::string name, std::string sql) : name_(std::move(name)), sql_(std::move(sql)) {}

  const std::string& name() const { return name_; }
  const std::string& sql() const { return sql_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void markClosed() { closed_.store(true, std::memory_order_release); }

 private:
  std::string name_;
  std::string sql_;
  std::atomic<bool> closed_{false};
};

using Stmt = std::shared_ptr<Prepared>;

// What a call runs: a prepared statement, or a statement text with numbered placeholders. It
// refers to the handle or text, which must outlive the call it is given to.
class Statement {
 public:
  Statement(const Stmt& prepared) : prepared_(&prepared) {}  // NOLINT(google-explicit-constructor)
  Statement(std::string_view sql) : sql_(sql) {}             // NOLINT
  Statement(const char* sql) : sql_(sql) {}                  // NOLINT
  Statement(const std::string& sql) : sql_(sql) {}           // NOLINT

  const Stmt* prepared() const { return prepared_; }
  std::string_view sql() const { return sql_; }

 private:
  const Stmt* prepared_ = nullptr;
  std::string_view sql_;
};

}  // namespace quorvia::db
