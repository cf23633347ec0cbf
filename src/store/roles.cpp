/*
 * Looks up one role by exact name, with a statement that is prepared before the store exists and
 * then run on the shared pool for each call.
 */
#include "store/roles.hpp"

#include "store/query.hpp"

namespace quorvia::store {
namespace {

constexpr const char* kGetByName = "SELECT id, name, level, description FROM roles WHERE name = $1";

// The targets follow the select list of kGetByName; changing one order means changing the other.
util::Error scanRole(const db::Row& row, Role& role) {
  return row.scan(role.ID, role.Name, role.Level, role.Description);
}

}  // namespace

util::Result<std::shared_ptr<RoleStore>> NewRoleStore(std::shared_ptr<db::Pool> pool) {
  if (util::Error error = pool->prepare({kGetByName}))
    return error;
  return std::make_shared<RoleStore>(std::move(pool));
}

boost::asio::awaitable<util::Result<Role>> RoleStore::GetByName(util::Deadline deadline,
                                                                std::string name) {
  db::Params params{db::text(std::move(name))};
  co_return co_await queryOne(*db_, deadline, kGetByName, std::move(params), scanRole);
}

}  // namespace quorvia::store
