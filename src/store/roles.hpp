#pragma once

#include <memory>

#include "db/pool.hpp"
#include "store/storage.hpp"

namespace quorvia::store {

// Reads roles by name with the one statement prepared at start (never closed).
class RoleStore final : public RoleStorage {
 public:
  RoleStore(std::shared_ptr<db::Pool> pool, db::Stmt getByName)
      : db_(std::move(pool)), getByNameStmt(std::move(getByName)) {}

  // The role of exactly this name (case-sensitive); ErrNotFound when there is none.
  boost::asio::awaitable<util::Result<Role>> GetByName(const http::Context& ctx,
                                                       std::string name) override;

 private:
  std::shared_ptr<db::Pool> db_;
  db::Stmt getByNameStmt;
};

// Prepares the role statement (blocking: at start-up) and builds the store.
util::Result<std::shared_ptr<RoleStore>> NewRoleStore(std::shared_ptr<db::Pool> pool);

}  // namespace quorvia::store
