#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "db/tx.hpp"
#include "store/pages.hpp"
#include "store/pagination.hpp"
#include "store/records.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace quorvia::store {

// The interfaces of the five database stores; handlers only ever see these. Every operation
// takes the request's deadline first (it bounds the work) and is awaited on the request's own I/O
// thread, where its statements run too (only opening a connection and cancelling a statement past
// its deadline go to the blocking pool). Records passed by reference are filled in place with what
// the database returns; reads return records owned by the caller. Lookups that find nothing give
// ErrNotFound().

// A signed-in read of a post: its caller and the post, read together.
struct CallerAndPost {
  User caller;
  // The post with its first comments as GetByIDWithComments reads it, or its error (ErrNotFound
  // when there is no post).
  util::Result<Post> post;
};

class PostStorage {
 public:
  virtual ~PostStorage() = default;
  virtual boost::asio::awaitable<util::Error> Create(util::Deadline deadline, Post& post) = 0;
  virtual boost::asio::awaitable<util::Error> Delete(util::Deadline deadline, std::int64_t id) = 0;
  virtual boost::asio::awaitable<util::Result<Post>> GetByID(util::Deadline deadline,
                                                             std::int64_t id) = 0;
  // The post with Comments filled as CommentStorage::GetByPostID lists them, in one statement;
  // past a page of comments, Comments is left empty and MoreComments set instead.
  virtual boost::asio::awaitable<util::Result<Post>> GetByIDWithComments(util::Deadline deadline,
                                                                         std::int64_t id) = 0;
  // The active caller with hash and role (as UserStorage::GetByID reads it) and the post as
  // GetByIDWithComments reads it, in one round trip. ErrNotFound when there is no such caller,
  // whatever the post; the post's own ErrNotFound inside otherwise.
  virtual boost::asio::awaitable<util::Result<CallerAndPost>> GetByIDWithCaller(
      util::Deadline deadline, std::int64_t callerID, std::int64_t id) = 0;
  // The comments of GetByIDWithComments a page at a time, in the same order, for a post whose
  // read found more than a page of them (Post::MoreComments).
  virtual boost::asio::awaitable<util::Result<Pages<Comment>>> GetCommentPages(
      util::Deadline deadline, std::int64_t id) = 0;
  virtual boost::asio::awaitable<util::Result<std::vector<PostWithMetadata>>> GetUserFeed(
      util::Deadline deadline, std::int64_t userID, PaginatedFeedQuery fq) = 0;
  virtual boost::asio::awaitable<util::Error> Update(util::Deadline deadline, Post& post) = 0;
};

class UserStorage {
 public:
  virtual ~UserStorage() = default;
  virtual boost::asio::awaitable<util::Error> Activate(util::Deadline deadline,
                                                       std::string token) = 0;
  virtual boost::asio::awaitable<util::Error> Create(util::Deadline deadline, db::Tx& tx,
                                                     User& user) = 0;
  virtual boost::asio::awaitable<util::Error> CreateAndInvite(
      util::Deadline deadline, User& user, std::string token,
      std::chrono::nanoseconds invitationExp) = 0;
  virtual boost::asio::awaitable<util::Error> Delete(util::Deadline deadline, std::int64_t id) = 0;
  virtual boost::asio::awaitable<util::Error> DeleteUser(util::Deadline deadline,
                                                         std::int64_t id) = 0;
  virtual boost::asio::awaitable<util::Result<std::vector<User>>> GetAll(
      util::Deadline deadline, std::int64_t userID, std::int64_t roleLevel) = 0;
  // The users of GetAll, read a page at a time as the reply that lists them goes out.
  virtual boost::asio::awaitable<util::Result<Pages<User>>> GetAllPages(util::Deadline deadline,
                                                                        std::int64_t userID,
                                                                        std::int64_t roleLevel) = 0;
  virtual boost::asio::awaitable<util::Result<User>> GetByEmail(util::Deadline deadline,
                                                                std::string email) = 0;
  virtual boost::asio::awaitable<util::Result<User>> GetByID(util::Deadline deadline,
                                                             std::int64_t id) = 0;
  virtual boost::asio::awaitable<util::Result<User>> GetByPasswordToken(util::Deadline deadline,
                                                                        std::string token) = 0;
  virtual boost::asio::awaitable<util::Error> PasswordResetRequest(
      util::Deadline deadline, std::int64_t userID, std::string token,
      std::chrono::nanoseconds expiration) = 0;
  virtual boost::asio::awaitable<util::Error> ResetPassword(util::Deadline deadline,
                                                            std::string token,
                                                            password newPassword) = 0;
  virtual boost::asio::awaitable<util::Error> Update(util::Deadline deadline, User& user) = 0;
  // The spacing of reset mails per address: a claim for a mail at the time at, refused (false)
  // while one of the last interval stands, and its release when the mail could not be sent.
  virtual boost::asio::awaitable<util::Result<bool>> ClaimResetMail(
      util::Deadline deadline, std::int64_t userID, std::chrono::system_clock::time_point at,
      std::chrono::nanoseconds interval) = 0;
  virtual boost::asio::awaitable<util::Error> ReleaseResetMail(
      util::Deadline deadline, std::int64_t userID, std::chrono::system_clock::time_point at) = 0;
  // Lets go of what the store holds in the database at shutdown, when no request runs any more;
  // the first failure. A store that holds nothing there has nothing to close.
  virtual util::Error Close() { return {}; }
};

class CommentStorage {
 public:
  virtual ~CommentStorage() = default;
  virtual boost::asio::awaitable<util::Error> Create(util::Deadline deadline, Comment& comment) = 0;
  virtual boost::asio::awaitable<util::Result<std::vector<Comment>>> GetByPostID(
      util::Deadline deadline, std::int64_t postID) = 0;
};

class FollowerStorage {
 public:
  virtual ~FollowerStorage() = default;
  virtual boost::asio::awaitable<util::Error> Follow(util::Deadline deadline,
                                                     std::int64_t followeeID,
                                                     std::int64_t followerID) = 0;
  virtual boost::asio::awaitable<util::Error> Unfollow(util::Deadline deadline,
                                                       std::int64_t followeeID,
                                                       std::int64_t followerID) = 0;
};

class RoleStorage {
 public:
  virtual ~RoleStorage() = default;
  virtual boost::asio::awaitable<util::Result<Role>> GetByName(util::Deadline deadline,
                                                               std::string name) = 0;
};

// The bundle of the database stores, built once at start-up and shared by every request.
struct Storage {
  std::shared_ptr<PostStorage> Posts;
  std::shared_ptr<UserStorage> Users;
  std::shared_ptr<CommentStorage> Comments;
  std::shared_ptr<FollowerStorage> Followers;
  std::shared_ptr<RoleStorage> Roles;
};

// Builds the bundle over pool: the user store (preparing its fixed statements), then the role
// store (its one), then the post, comment and follower stores. The first failure is returned
// and nothing is built. Blocks the calling thread while it prepares: call it at start-up, after
// db::New.
util::Result<Storage> NewStorage(const std::shared_ptr<db::Pool>& pool);

}  // namespace quorvia::store
