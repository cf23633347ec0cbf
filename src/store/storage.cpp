/*
 * Assembles the Storage bundle over one shared pool, taking the user and role stores first because
 * preparing their statements can fail.
 */
#include "store/storage.hpp"

#include "store/comments.hpp"
#include "store/followers.hpp"
#include "store/posts.hpp"
#include "store/roles.hpp"
#include "store/users.hpp"

namespace quorvia::store {

util::Result<Storage> NewStorage(const std::shared_ptr<db::Pool>& pool) {
  auto users = NewUserStore(pool);
  if (!users)
    return users.error();
  auto roles = NewRoleStore(pool);
  if (!roles)
    return roles.error();
  // From here on nothing returns an error, so no partly filled bundle reaches the caller.
  Storage storage;
  storage.Posts = std::make_shared<PostStore>(pool);
  storage.Users = std::move(users.value());
  storage.Comments = std::make_shared<CommentStore>(pool);
  storage.Followers = std::make_shared<FollowerStore>(pool);
  storage.Roles = std::move(roles.value());
  return storage;
}

}  // namespace quorvia::store
