#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "db/tx.hpp"
#include "http/context.hpp"
#include "store/pagination.hpp"
#include "store/records.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace quorvia::store {

// The interfaces of the five database stores; handlers only ever see these. Every operation
// takes the request's context first (its deadline bounds the work) and is awaited on the
// request's own I/O thread, where its statements run too (only opening a connection, the first
// prepare of a registered statement and cancelling one past its deadline go to the blocking
// pool). Records passed by reference are filled in place with what the database returns; reads
// return records owned by the caller. Lookups that find nothing give ErrNotFound().

class PostStorage {
 public:
  virtual ~PostStorage() = default;
  virtual boost::asio::awaitable<util::Error> Create(const http::Context& ctx, Post& post) = 0;
  virtual boost::asio::awaitable<util::Error> Delete(const http::Context& ctx, std::int64_t id) = 0;
  virtual boost::asio::awaitable<util::Result<Post>> GetByID(const http::Context& ctx,
                                                             std::int64_t id) = 0;
  // The post with Comments filled as CommentStorage::GetByPostID lists them, in one statement.
  virtual boost::asio::awaitable<util::Result<Post>> GetByIDWithComments(util::Deadline deadline,
                                                                         std::int64_t id) = 0;
  virtual boost::asio::awaitable<util::Result<std::vector<PostWithMetadata>>> GetUserFeed(
      const http::Context& ctx, std::int64_t userID, PaginatedFeedQuery fq) = 0;
  virtual boost::asio::awaitable<util::Error> Update(const http::Context& ctx, Post& post) = 0;
};

class UserStorage {
 public:
  virtual ~UserStorage() = default;
  virtual boost::asio::awaitable<util::Error> Activate(const http::Context& ctx,
                                                       std::string token) = 0;
  virtual boost::asio::awaitable<util::Error> Create(const http::Context& ctx, db::Tx& tx,
                                                     User& user) = 0;
  virtual boost::asio::awaitable<util::Error> CreateAndInvite(
      const http::Context& ctx, User& user, std::string token,
      std::chrono::nanoseconds invitationExp) = 0;
  virtual boost::asio::awaitable<util::Error> Delete(const http::Context& ctx, std::int64_t id) = 0;
  virtual boost::asio::awaitable<util::Error> DeleteUser(const http::Context& ctx,
                                                         std::int64_t id) = 0;
  virtual boost::asio::awaitable<util::Result<std::vector<User>>> GetAll(
      const http::Context& ctx, std::int64_t userID, std::int64_t roleLevel) = 0;
  virtual boost::asio::awaitable<util::Result<User>> GetByEmail(const http::Context& ctx,
                                                                std::string email) = 0;
  virtual boost::asio::awaitable<util::Result<User>> GetByID(const http::Context& ctx,
                                                             std::int64_t id) = 0;
  virtual boost::asio::awaitable<util::Result<User>> GetByPasswordToken(const http::Context& ctx,
                                                                        std::string token) = 0;
  virtual boost::asio::awaitable<util::Error> PasswordResetRequest(
      const http::Context& ctx, std::int64_t userID, std::string token,
      std::chrono::nanoseconds expiration) = 0;
  virtual boost::asio::awaitable<util::Error> ResetPassword(const http::Context& ctx,
                                                            std::string token,
                                                            password newPassword) = 0;
  virtual boost::asio::awaitable<util::Error> Update(const http::Context& ctx, User& user) = 0;
};

class CommentStorage {
 public:
  virtual ~CommentStorage() = default;
  virtual boost::asio::awaitable<util::Error> Create(const http::Context& ctx,
                                                     Comment& comment) = 0;
  virtual boost::asio::awaitable<util::Result<std::vector<Comment>>> GetByPostID(
      const http::Context& ctx, std::int64_t postID) = 0;
};

class FollowerStorage {
 public:
  virtual ~FollowerStorage() = default;
  virtual boost::asio::awaitable<util::Error> Follow(const http::Context& ctx,
                                                     std::int64_t followeeID,
                                                     std::int64_t followerID) = 0;
  virtual boost::asio::awaitable<util::Error> Unfollow(const http::Context& ctx,
                                                       std::int64_t followeeID,
                                                       std::int64_t followerID) = 0;
};

class RoleStorage {
 public:
  virtual ~RoleStorage() = default;
  virtual boost::asio::awaitable<util::Result<Role>> GetByName(const http::Context& ctx,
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

// Builds the bundle over pool: the user store (preparing its ten statements), then the role
// store (its one), then the post, comment and follower stores. The first failure is returned
// and nothing is built. Blocks the calling thread while it prepares: call it at start-up, after
// db::New.
util::Result<Storage> NewStorage(std::shared_ptr<db::Pool> pool);

}  // namespace quorvia::store
