#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "db/pool.hpp"
#include "store/storage.hpp"

namespace quorvia::store {

// Accounts with their invitations and password-reset requests. The fixed statements are
// prepared at start on one connection (each other connection prepares a text at its first run);
// the insert, the listing and the soft delete are composed with psql. Shared by every request;
// nothing in it changes but the closed mark that Close sets.
class UserStore final : public UserStorage {
 public:
  explicit UserStore(std::shared_ptr<db::Pool> pool);

  // Closes the store's fixed statements (in the order of closedInOrder in users.cpp): they are
  // refused from now on ("statement is closed") and removed from every idle connection. Every
  // removal is tried; the first failure is returned. Blocks: for shutdown, when no request runs
  // any more.
  util::Error Close() override;

  // Inserts the user inside tx ("user" as the role when Role.Name is empty) and fills ID,
  // CreatedAt and UpdatedAt. ErrDuplicateUsername / ErrDuplicateEmail for the two taken names.
  boost::asio::awaitable<util::Error> Create(util::Deadline deadline, db::Tx& tx,
                                             User& user) override;
  // In one transaction: the user, and an invitation with the token digest that expires after
  // invitationExp.
  boost::asio::awaitable<util::Error> CreateAndInvite(
      util::Deadline deadline, User& user, std::string token,
      std::chrono::nanoseconds invitationExp) override;
  // Activates the user whose unexpired invitation matches the clear token's digest and removes
  // that user's invitations; ErrNotFound when none matches.
  boost::asio::awaitable<util::Error> Activate(util::Deadline deadline, std::string token) override;
  // An active user with password hash and role; ErrNotFound otherwise.
  boost::asio::awaitable<util::Result<User>> GetByID(util::Deadline deadline,
                                                     std::int64_t id) override;
  boost::asio::awaitable<util::Result<User>> GetByEmail(util::Deadline deadline,
                                                        std::string email) override;
  // Active users, newest first; with roleLevel 2 only those whose role is below level 2 and the
  // caller. Bounded by the caller's deadline alone.
  boost::asio::awaitable<util::Result<std::vector<User>>> GetAll(util::Deadline deadline,
                                                                 std::int64_t userID,
                                                                 std::int64_t roleLevel) override;
  // The same users a page at a time, through a cursor in a transaction of its own; each page is
  // bounded by the caller's deadline alone.
  boost::asio::awaitable<util::Result<Pages<User>>> GetAllPages(util::Deadline deadline,
                                                                std::int64_t userID,
                                                                std::int64_t roleLevel) override;
  // Writes names, e-mail and the active flag; updated_at becomes now. No row is no error.
  boost::asio::awaitable<util::Error> Update(util::Deadline deadline, User& user) override;
  boost::asio::awaitable<util::Error> PasswordResetRequest(
      util::Deadline deadline, std::int64_t userID, std::string token,
      std::chrono::nanoseconds expiration) override;
  // The user whose unexpired reset request matches the clear token's digest (no hash, no role);
  // ErrNotFound when none matches.
  boost::asio::awaitable<util::Result<User>> GetByPasswordToken(util::Deadline deadline,
                                                                std::string token) override;
  // In one transaction: stores newPassword's hash (the caller has hashed it, see Set) for the
  // user whose unexpired reset request matches the clear token's digest, makes the user's tokens
  // valid only from the first whole second after now on, and removes that user's requests;
  // ErrNotFound when none matches. A holder without a hash is refused and nothing changes.
  boost::asio::awaitable<util::Error> ResetPassword(util::Deadline deadline, std::string token,
                                                    password newPassword) override;
  // Claims the user's next reset mail at the time at: true, unless a claim of the last interval
  // stands (then false, and nothing changes). Of concurrent claims exactly one wins.
  boost::asio::awaitable<util::Result<bool>> ClaimResetMail(
      util::Deadline deadline, std::int64_t userID, std::chrono::system_clock::time_point at,
      std::chrono::nanoseconds interval) override;
  // Gives back the claim made at the time at (its mail could not be sent), unless a later claim
  // has replaced it.
  boost::asio::awaitable<util::Error> ReleaseResetMail(
      util::Deadline deadline, std::int64_t userID,
      std::chrono::system_clock::time_point at) override;
  // Removes the user and the user's invitations. No row is no error.
  boost::asio::awaitable<util::Error> Delete(util::Deadline deadline, std::int64_t id) override;
  // Deactivates the user; the row stays. No row is no error.
  boost::asio::awaitable<util::Error> DeleteUser(util::Deadline deadline, std::int64_t id) override;

 private:
  // The steps inside a transaction.
  boost::asio::awaitable<util::Result<User>> getUserFromInvitation(util::Deadline deadline,
                                                                   db::Tx& tx,
                                                                   const std::string& token);
  boost::asio::awaitable<util::Result<User>> getUserFromPasswordToken(util::Deadline deadline,
                                                                      db::Tx& tx,
                                                                      const std::string& token);
  boost::asio::awaitable<util::Error> createUserInvitation(util::Deadline deadline, db::Tx& tx,
                                                           std::int64_t userID,
                                                           std::chrono::nanoseconds exp,
                                                           const std::string& token);
  boost::asio::awaitable<util::Error> createPasswordResetRequest(
      util::Deadline deadline, db::Tx& tx, std::int64_t userID, const std::string& token,
      std::chrono::nanoseconds expiration);
  // Update's statement, inside tx or (tx null) on its own.
  boost::asio::awaitable<util::Error> update(util::Deadline deadline, db::Tx* tx, const User& user);
  boost::asio::awaitable<util::Error> deleteUserInvitation(util::Deadline deadline, db::Tx& tx,
                                                           std::int64_t userID);
  boost::asio::awaitable<util::Error> deletePasswordResetRequest(util::Deadline deadline,
                                                                 db::Tx& tx, std::int64_t userID);
  boost::asio::awaitable<util::Error> deleteByID(util::Deadline deadline, db::Tx& tx,
                                                 std::int64_t id);

  // Runs one of the fixed statements inside tx or (tx null) on its own, unless Close has run.
  boost::asio::awaitable<db::Reply> run(util::Deadline deadline, db::Tx* tx, std::string_view sql,
                                        db::Params params);

  std::shared_ptr<db::Pool> db_;
  std::atomic<bool> closed_{false};
};

// Prepares the fixed statements (blocking: at start-up) and builds the store; the first failure
// is the database's error.
util::Result<std::shared_ptr<UserStore>> NewUserStore(std::shared_ptr<db::Pool> pool);

}  // namespace quorvia::store
