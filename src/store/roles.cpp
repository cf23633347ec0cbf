#include "store/roles.hpp"

#include "store/errors.hpp"
#include "store/tx.hpp"

namespace quorvia::store {
namespace {

constexpr const char* kGetByName = "SELECT id, name, level, description FROM roles WHERE name = $1";

}  // namespace

util::Result<std::shared_ptr<RoleStore>> NewRoleStore(std::shared_ptr<db::Pool> pool) {
  auto statement = pool->prepare("roles_get_by_name", kGetByName);
  if (!statement)
    return statement.error();
  return std::make_shared<RoleStore>(std::move(pool), std::move(statement.value()));
}

boost::asio::awaitable<util::Result<Role>> RoleStore::GetByName(const http::Context& ctx,
                                                                std::string name) {
  db::Params params{db::text(std::move(name))};
  const db::Reply reply =
      co_await db_->query(statementDeadline(ctx), getByNameStmt, std::move(params));
  if (reply.error)
    co_return reply.error;
  if (reply.rows.size() == 0)
    co_return ErrNotFound();
  Role role;
  if (auto error = db::Row(reply.rows, 0).scan(role.ID, role.Name, role.Level, role.Description))
    co_return error;
  co_return role;
}

}  // namespace quorvia::store
