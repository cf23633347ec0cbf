#pragma once

#include <memory>

#include "db/pool.hpp"
#include "store/storage.hpp"

namespace quorvia::store {

// Comments on posts. Holds only the pool.
class CommentStore final : public CommentStorage {
 public:
  explicit CommentStore(std::shared_ptr<db::Pool> pool) : db_(std::move(pool)) {}

  // Inserts PostID, UserID and Content and fills ID, CreatedAt and UpdatedAt.
  boost::asio::awaitable<util::Error> Create(util::Deadline deadline, Comment& comment) override;
  // The post's comments whose author still exists, newest first; an empty list when there are
  // none. UpdatedAt stays empty, and of the author only ID and Username are filled.
  // PostStore::GetByIDWithComments gives the same list together with the post.
  boost::asio::awaitable<util::Result<std::vector<Comment>>> GetByPostID(
      util::Deadline deadline, std::int64_t postID) override;

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace quorvia::store
