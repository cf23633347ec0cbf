/*
 * Looks up a role by its exact name through one fixed statement, which NewRoleStore prepares on
 * the pool before any RoleStore exists. GetByName hands the same text to the pool and turns the
 * reply into a Role, ErrNotFound or the error it met.
 */
#include "store/roles.hpp"

#include "store/errors.hpp"
#include "store/tx.hpp"

namespace quorvia::store {
namespace {

constexpr const char* kGetByName = "SELECT id, name, level, description FROM roles WHERE name = $1";

}  // namespace

util::Result<std::shared_ptr<RoleStore>> NewRoleStore(std::shared_ptr<db::Pool> pool) {
  if (util::Error error = pool->prepare({kGetByName}))
    return error;
  return std::make_shared<RoleStore>(std::move(pool));
}

boost::asio::awaitable<util::Result<Role>> RoleStore::GetByName(util::Deadline deadline,
                                                                std::string name) {
  db::Params params{db::text(std::move(name))};
  const db::Reply reply =
      co_await db_->query(statementDeadline(deadline), kGetByName, std::move(params));
  if (reply.error)
    co_return reply.error;
  if (reply.rows.size() == 0)
    co_return ErrNotFound();
  Role role;
  // The targets follow the SELECT list by position: id, name, level, description.
  if (auto error = db::Row(reply.rows, 0).scan(role.ID, role.Name, role.Level, role.Description))
    co_return error;
  co_return role;
}

}  // namespace quorvia::store
