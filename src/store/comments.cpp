/*
 * Inserts comments and lists those of a post, each with one SQL statement run on the pool under a
 * deadline taken from the caller's. Values travel as bound parameters, and the columns of the
 * reply are scanned by position into Comment.
 */
#include "store/comments.hpp"

#include "store/tx.hpp"

namespace quorvia::store {
namespace {

using boost::asio::awaitable;

constexpr const char* kCreate =
    "INSERT INTO comments (post_id, user_id, content) VALUES ($1, $2, $3) "
    "RETURNING id, created_at, updated_at;";
// The inner join leaves out comments that have no matching user row.
constexpr const char* kGetByPostID =
    "SELECT c.id, c.post_id, c.user_id, c.content, c.created_at, users.username, users.id "
    "FROM comments c JOIN users on c.user_id = users.id WHERE c.post_id = $1 "
    "ORDER BY c.created_at DESC;";

}  // namespace

awaitable<util::Error> CommentStore::Create(util::Deadline deadline, Comment& comment) {
  db::Params params{db::integer(comment.PostID), db::integer(comment.UserID),
                    db::text(comment.Content)};
  const db::Reply reply =
      co_await db_->query(statementDeadline(deadline), kCreate, std::move(params));
  if (reply.error)
    co_return reply.error;
  // Row 0 is read below, so an empty result has to be turned into an error first.
  if (reply.rows.size() == 0)
    co_return util::Error::New("comment insert returned no row");
  // The targets must stay in the order of the RETURNING list: id, created_at, updated_at.
  co_return db::Row(reply.rows, 0)
      .scan(comment.ID, db::asTime(comment.CreatedAt), db::asTime(comment.UpdatedAt));
}

awaitable<util::Result<std::vector<Comment>>> CommentStore::GetByPostID(util::Deadline deadline,
                                                                        std::int64_t postID) {
  db::Params params{db::integer(postID)};
  const db::Reply reply =
      co_await db_->query(statementDeadline(deadline), kGetByPostID, std::move(params));
  if (reply.error)
    co_return reply.error;
  std::vector<Comment> comments;
  comments.reserve(static_cast<std::size_t>(reply.rows.size()));
  for (int i = 0; i < reply.rows.size(); ++i) {
    Comment& comment = comments.emplace_back();
    // Seven targets for the seven selected columns, in the same order; a column added to the query
    // needs its target at the same place here.
    auto error = db::Row(reply.rows, i)
                     .scan(comment.ID, comment.PostID, comment.UserID, comment.Content,
                           db::asTime(comment.CreatedAt), comment.User.Username, comment.User.ID);
    // One unreadable row fails the whole call, and the rows already scanned are discarded.
    if (error)
      co_return error;
  }
  co_return comments;
}

}  // namespace quorvia::store
