#pragma once

#include <memory>

#include "db/pool.hpp"
#include "store/storage.hpp"

namespace quorvia::store {

// Posts with their optimistic version counter, and the feed. Holds only the pool; every
// statement runs under statementDeadline.
class PostStore final : public PostStorage {
 public:
  explicit PostStore(std::shared_ptr<db::Pool> pool) : db_(std::move(pool)) {}

  // Inserts Content, Title, UserID and Tags (nullopt as NULL) and fills ID, CreatedAt and
  // UpdatedAt; Version, Comments and User stay as they are.
  boost::asio::awaitable<util::Error> Create(util::Deadline deadline, Post& post) override;
  // The post without comments and author; ErrNotFound when there is none.
  boost::asio::awaitable<util::Result<Post>> GetByID(util::Deadline deadline,
                                                     std::int64_t id) override;
  // The post and its comments in one round trip: Comments as CommentStore::GetByPostID lists
  // them (newest first, only those whose author still exists; [] when there are none), User
  // left empty. ErrNotFound when there is no post. Beyond a page of comments, they are left to
  // GetCommentPages (MoreComments), so that a post's read never holds them all at once.
  boost::asio::awaitable<util::Result<Post>> GetByIDWithComments(util::Deadline deadline,
                                                                 std::int64_t id) override;
  // The caller's row joined with that statement's rows: one statement instead of the caller's
  // read and then the post's, for the signed-in read of a post without the user cache.
  boost::asio::awaitable<util::Result<CallerAndPost>> GetByIDWithCaller(util::Deadline deadline,
                                                                        std::int64_t callerID,
                                                                        std::int64_t id) override;
  // The same statement's comments through a cursor, under one QueryTimeout for the whole read.
  boost::asio::awaitable<util::Result<Pages<Comment>>> GetCommentPages(util::Deadline deadline,
                                                                       std::int64_t id) override;
  // Writes Content and Title if the row still has post.Version, and sets Version to the new
  // one. ErrNotFound when the post is gone or another update came first.
  boost::asio::awaitable<util::Error> Update(util::Deadline deadline, Post& post) override;
  // ErrNotFound when no row was deleted.
  boost::asio::awaitable<util::Error> Delete(util::Deadline deadline, std::int64_t id) override;
  // A page of the posts of the users userID follows and of userID's own, each with its comment
  // count. A Sort other than asc or desc is refused before any statement runs.
  boost::asio::awaitable<util::Result<std::vector<PostWithMetadata>>> GetUserFeed(
      util::Deadline deadline, std::int64_t userID, PaginatedFeedQuery fq) override;

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace quorvia::store
