#pragma once

#include <memory>

#include "db/pool.hpp"
#include "store/storage.hpp"

namespace quorvia::store {

// Accounts with their invitations and password-reset requests. The ten fixed statements are
// prepared at start; the insert, the listing and the soft delete are composed with psql.
// Shared by every request; holds nothing mutable.
class UserStore final : public UserStorage {
 public:
  struct Statements {
    db::Stmt getByIDStmt;
    db::Stmt getByEmailStmt;
    db::Stmt getByInvitationStmt;
    db::Stmt getUserFromPasswordTokenStmt;
    db::Stmt updateStmt;
    db::Stmt deleteStmt;
    db::Stmt inviteCreateStmt;
    db::Stmt invitationDeleteStmt;
    db::Stmt deletePasswordResetRequestStmt;
    db::Stmt passwordResetRequestCreateStmt;
  };

  UserStore(std::shared_ptr<db::Pool> pool, Statements statements);

  // Closes the ten prepared statements in field order. Every close is tried; the first failure
  // is returned. Blocks: for shutdown, when no request runs any more.
  util::Error Close();

  // Inserts the user inside tx ("user" as the role when Role.Name is empty) and fills ID,
  // CreatedAt and UpdatedAt. ErrDuplicateUsername / ErrDuplicateEmail for the two taken names.
  boost::asio::awaitable<util::Error> Create(const http::Context& ctx, db::Tx& tx,
                                             User& user) override;
  // In one transaction: the user, and an invitation with the token digest that expires after
  // invitationExp.
  boost::asio::awaitable<util::Error> CreateAndInvite(
      const http::Context& ctx, User& user, std::string token,
      std::chrono::nanoseconds invitationExp) override;
  // Activates the user whose unexpired invitation matches the clear token's digest and removes
  // that user's invitations; ErrNotFound when none matches.
  boost::asio::awaitable<util::Error> Activate(const http::Context& ctx,
                                               std::string token) override;
  // An active user with password hash and role; ErrNotFound otherwise.
  boost::asio::awaitable<util::Result<User>> GetByID(const http::Context& ctx,
                                                     std::int64_t id) override;
  boost::asio::awaitable<util::Result<User>> GetByEmail(const http::Context& ctx,
                                                        std::string email) override;
  // Active users, newest first; with roleLevel 2 only those whose role is below level 2 and the
  // caller. Bounded by the caller's deadline alone.
  boost::asio::awaitable<util::Result<std::vector<User>>> GetAll(const http::Context& ctx,
                                                                 std::int64_t userID,
                                                                 std::int64_t roleLevel) override;
  // Writes names, e-mail and the active flag; updated_at becomes now. No row is no error.
  boost::asio::awaitable<util::Error> Update(const http::Context& ctx, User& user) override;
  boost::asio::awaitable<util::Error> PasswordResetRequest(
      const http::Context& ctx, std::int64_t userID, std::string token,
      std::chrono::nanoseconds expiration) override;
  // The user whose unexpired reset request matches the clear token's digest (no hash, no role);
  // ErrNotFound when none matches.
  boost::asio::awaitable<util::Result<User>> GetByPasswordToken(const http::Context& ctx,
                                                                std::string token) override;
  // In one transaction: stores newPassword's hash (the caller has hashed it, see Set) for the
  // user whose unexpired reset request matches the clear token's digest and removes that user's
  // requests; ErrNotFound when none matches. A holder without a hash is refused and nothing
  // changes.
  boost::asio::awaitable<util::Error> ResetPassword(const http::Context& ctx, std::string token,
                                                    password newPassword) override;
  // Removes the user and the user's invitations. No row is no error.
  boost::asio::awaitable<util::Error> Delete(const http::Context& ctx, std::int64_t id) override;
  // Deactivates the user; the row stays. No row is no error.
  boost::asio::awaitable<util::Error> DeleteUser(const http::Context& ctx,
                                                 std::int64_t id) override;

 private:
  // The steps inside a transaction.
  boost::asio::awaitable<util::Result<User>> getUserFromInvitation(const http::Context& ctx,
                                                                   db::Tx& tx,
                                                                   const std::string& token);
  boost::asio::awaitable<util::Result<User>> getUserFromPaswordToken(const http::Context& ctx,
                                                                     db::Tx& tx,
                                                                     const std::string& token);
  boost::asio::awaitable<util::Error> createUserInvitation(const http::Context& ctx, db::Tx& tx,
                                                           std::int64_t userID,
                                                           std::chrono::nanoseconds exp,
                                                           const std::string& token);
  boost::asio::awaitable<util::Error> createPasswordResetRequest(
      const http::Context& ctx, db::Tx& tx, std::int64_t userID, const std::string& token,
      std::chrono::nanoseconds expiration);
  boost::asio::awaitable<util::Error> update(const http::Context& ctx, db::Tx& tx,
                                             const User& user);
  boost::asio::awaitable<util::Error> deleteUserInvitation(const http::Context& ctx, db::Tx& tx,
                                                           std::int64_t userID);
  boost::asio::awaitable<util::Error> deletePasswordResetRequest(const http::Context& ctx,
                                                                 db::Tx& tx, std::int64_t userID);
  boost::asio::awaitable<util::Error> deleteByID(const http::Context& ctx, db::Tx& tx,
                                                 std::int64_t id);

  std::shared_ptr<db::Pool> db_;
  Statements stmts_;  // prepared once at start, in the order above
};

// Prepares the ten statements (blocking: at start-up) and builds the store; the first failure
// is the database's error.
util::Result<std::shared_ptr<UserStore>> NewUserStore(std::shared_ptr<db::Pool> pool);

}  // namespace quorvia::store
