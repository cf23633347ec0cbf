#pragma once

#include <memory>

#include "db/pool.hpp"
#include "store/storage.hpp"

namespace quorvia::store {

// Reads roles by name with its one statement, prepared at start (never closed).
class RoleStore final : public RoleStorage {
 public:
  explicit RoleStore(std::shared_ptr<db::Pool> pool) : db_(std::move(pool)) {}

  // The role of exactly this name (case-sensitive); ErrNotFound when there is none.
  boost::asio::awaitable<util::Result<Role>> GetByName(util::Deadline deadline,
                                                       std::string name) override;

 private:
  std::shared_ptr<db::Pool> db_;
};

// Prepares the role statement (blocking: at start-up) and builds the store.
util::Result<std::shared_ptr<RoleStore>> NewRoleStore(std::shared_ptr<db::Pool> pool);

}  // namespace quorvia::store
