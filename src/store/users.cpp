/*
 * Reads and changes user accounts in PostgreSQL. NewUserStore prepares a list of fixed statements
 * before the store exists, and the methods send those through run, which picks the transaction or
 * the pool and refuses work once Close has set closed_. Statements composed with psql skip run and
 * go to the pool or transaction directly. Work made of several dependent statements goes through
 * withTx, so a failing step undoes the ones before it. Rows become User records through scan
 * functions whose targets must stay in the order of the select lists.
 */
#include "store/users.hpp"

#include "store/errors.hpp"
#include "store/psql.hpp"
#include "store/query.hpp"
#include "store/tx.hpp"
#include "store/user_row.hpp"
#include "util/crypto.hpp"

namespace quorvia::store {
namespace {

using boost::asio::awaitable;

// Statements 1 and 2: the user with hash and role (store/user_row.hpp).
// Written out, since bench/run reads its yardstick's statements from these texts; the
// checks below keep them on the shared column list.
constexpr const char* kGetByID =
    "SELECT u.id, u.first_name, u.last_name, u.username, u.email, u.password, u.is_active, "
    "u.created_at, u.updated_at, roles.*, "
    "COALESCE(EXTRACT(EPOCH FROM u.tokens_valid_from)::bigint, 0) "
    "FROM users u JOIN roles ON u.role_id = roles.id WHERE u.id = $1 AND u.is_active = true";
constexpr const char* kGetByEmail =
    "SELECT u.id, u.first_name, u.last_name, u.username, u.email, u.password, u.is_active, "
    "u.created_at, u.updated_at, roles.*, "
    "COALESCE(EXTRACT(EPOCH FROM u.tokens_valid_from)::bigint, 0) "
    "FROM users u JOIN roles ON u.role_id = roles.id WHERE u.email = $1 AND u.is_active = true";
// Whether sql selects kUserWithRoleColumns, then reads from users and roles.
constexpr bool selectsUserWithRole(std::string_view sql) {
  // The order of the tests matters, because substr throws when its start lies past the end.
  // starts_with proves the text is at least as long as kSelect, and the comparison proves the
  // column list is there before the last substr skips over it. In the static_assert such a throw
  // would be a compile error.
  constexpr std::string_view kSelect = "SELECT ";
  constexpr std::string_view kFrom = " FROM users u JOIN roles ON u.role_id = roles.id WHERE ";
  return sql.starts_with(kSelect) &&
         sql.substr(kSelect.size(), kUserWithRoleColumns.size()) == kUserWithRoleColumns &&
         sql.substr(kSelect.size() + kUserWithRoleColumns.size()).starts_with(kFrom);
}
static_assert(selectsUserWithRole(kGetByID) && selectsUserWithRole(kGetByEmail));
// There is no filter on is_active, since Activate uses this to find a user whose flag it is about
// to set. The expiry test is strict: an invitation expiring exactly at $2 no longer counts.
constexpr const char* kGetByInvitation =
    "SELECT u.id, u.first_name, u.last_name, u.username, u.email, u.created_at, u.updated_at, "
    "is_active FROM users u JOIN invitations i ON u.id = i.user_id "
    "WHERE i.token = $1 AND i.expiry > $2";
// is_active is selected but not filtered on, so that update can write the flag back as it was
// found.
constexpr const char* kGetUserFromPasswordToken =
    "SELECT u.id, u.first_name, u.last_name, u.username, u.email, u.created_at, u.updated_at, "
    "is_active FROM users u JOIN password_reset_requests pr ON u.id = pr.user_id "
    "WHERE pr.token = $1 AND pr.expiry > $2";
// Leaves password and role_id alone. That matters because the users found by token are read
// without hash or role, and writing those fields back would wipe them.
constexpr const char* kUpdate =
    "UPDATE users SET first_name = $1, last_name = $2, username = $3, email = $4, "
    "is_active = $5, updated_at = $6 WHERE id = $7";
constexpr const char* kDelete = "DELETE FROM users WHERE id = $1";
// Goes by user and not by token, so it removes all of the user's invitations at once.
constexpr const char* kInvitationDelete = "DELETE FROM invitations WHERE user_id = $1";
constexpr const char* kDeletePasswordResetRequest =
    "DELETE FROM password_reset_requests WHERE user_id = $1";
constexpr const char* kInviteCreate =
    "INSERT INTO invitations (user_id, token, expiry) VALUES ($1, $2, $3)";
constexpr const char* kPasswordResetRequestCreate =
    "INSERT INTO password_reset_requests (user_id, token, expiry) VALUES ($1, $2, $3)";
// The new hash of ResetPassword, within its transaction, and the second from which the user's
// tokens are valid again.
constexpr const char* kUpdatePassword =
    "UPDATE users SET password = $1, tokens_valid_from = $3 WHERE id = $2";
// A reset mail to the user's address, claimed at $2 unless one was claimed after $3; the row
// lock of the update orders concurrent claims, so exactly one of them wins.
constexpr const char* kClaimResetMail =
    "UPDATE users SET reset_mail_at = $2 WHERE id = $1 "
    "AND (reset_mail_at IS NULL OR reset_mail_at <= $3) RETURNING id";
// Gives the claim of $2 back, unless a later one has replaced it.
constexpr const char* kReleaseResetMail =
    "UPDATE users SET reset_mail_at = NULL WHERE id = $1 AND reset_mail_at = $2";

// The role a new user gets when the record names none.
constexpr const char* kDefaultRole = "user";

// Statements 1 and 2: the user with hash, then roles.* into RoleID and the role's fields.
util::Error scanUserWithRole(const db::Row& row, User& user) {
  // Starts at column 0, as nothing comes before the user's columns in kGetByID and kGetByEmail.
  return scanUserWithRoleFrom(row, 0, user);
}

// Statements 3 and 4: no hash, no role.
util::Error scanUserByToken(const db::Row& row, User& user) {
  // is_active comes last here, unlike in scanListedUser, because both token statements select it
  // last. The record keeps an empty hash and a RoleID of 0.
  return row.scan(user.ID, user.FirstName, user.LastName, user.Username, user.Email,
                  db::asTime(user.CreatedAt), db::asTime(user.UpdatedAt), user.IsActive);
}

// The listing's columns: no hash, the role's columns after the user's.
util::Error scanListedUser(const db::Row& row, User& user) {
  // Twelve targets: eight columns of the user, then the four that roles.* has to expand to (id,
  // name, level, description). A column added to or moved within the roles table therefore breaks
  // this scan even though no SQL text here changes.
  return row.scan(user.ID, user.FirstName, user.LastName, user.Username, user.Email, user.IsActive,
                  db::asTime(user.CreatedAt), db::asTime(user.UpdatedAt), user.RoleID,
                  user.Role.Name, user.Role.Level, user.Role.Description);
}

// The listing: active users, newest first. Moderators (level 2) see the users below them and
// themselves; everyone else sees all.
util::Result<Built> listingStatement(std::int64_t userID, std::int64_t roleLevel) {
  constexpr std::int64_t kModeratorLevel = 2;
  SelectBuilder select =
      psql.select({"u.id", "u.first_name", "u.last_name", "u.username", "u.email", "u.is_active",
                   "u.created_at", "u.updated_at", "roles.*"})
          .from("users u")
          .join("roles ON u.role_id = roles.id")
          .where(Expr("u.is_active = ?", {db::boolean(true)}));
  // For a moderator with id 7 the statement gets the parameters true, 2 and 7, numbered $1 to $3.
  // The parentheses keep the OR together when the condition is joined to the first with AND; the
  // second half lets moderators see themselves, as their own level is not below 2.
  if (roleLevel == kModeratorLevel) {
    select.where(
        Expr("(roles.level < ? OR u.id = ?)", {db::integer(kModeratorLevel), db::integer(userID)}));
  }
  return select.orderBy("u.created_at DESC").toSql();
}

// Expiries are written by nowPlus and compared with this value, so both sides come from the
// program's clock and the database's clock plays no part.
db::Param now() {
  return db::timestamp(std::chrono::system_clock::now());
}

// The first whole second after at (at itself when it is one): a token issued before at bears an
// earlier second, one issued from this second on never does.
std::chrono::system_clock::time_point firstSecondAfter(std::chrono::system_clock::time_point at) {
  // For a reset at second 10.2 this gives 11, and at exactly 10.0 it gives 10. Rounding down would
  // give 10 in the first case and leave a token issued at 10.1, which bears second 10, still
  // valid.
  return std::chrono::ceil<std::chrono::seconds>(at);
}

// The cast is needed where the system clock ticks more coarsely than nanoseconds; it then drops
// the part below one tick.
db::Param nowPlus(std::chrono::nanoseconds duration) {
  return db::timestamp(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(duration));
}

// The fixed statements in the order NewUserStore prepares them: the ten of the account
// operations, then those of the reset mail's interval.
const std::vector<std::string_view>& preparedInOrder() {
  // Built on the first call and kept for the life of the program. The views point at string
  // literals, so they stay valid too. A statement added here also belongs in closedInOrder, or
  // Close will not forget it.
  static const std::vector<std::string_view> texts{kGetByID,          kGetByEmail,
                                                   kGetByInvitation,  kGetUserFromPasswordToken,
                                                   kUpdate,           kDelete,
                                                   kInvitationDelete, kDeletePasswordResetRequest,
                                                   kInviteCreate,     kPasswordResetRequestCreate,
                                                   kClaimResetMail,   kReleaseResetMail};
  return texts;
}

// The same in the order in which Close closes them: the invitation's insert before its delete.
const std::vector<std::string_view>& closedInOrder() {
  static const std::vector<std::string_view> texts{kGetByID,
                                                   kGetByEmail,
                                                   kGetByInvitation,
                                                   kGetUserFromPasswordToken,
                                                   kUpdate,
                                                   kDelete,
                                                   kInviteCreate,
                                                   kInvitationDelete,
                                                   kDeletePasswordResetRequest,
                                                   kPasswordResetRequestCreate,
                                                   kClaimResetMail,
                                                   kReleaseResetMail};
  return texts;
}

const util::Error& ErrStatementClosed() {
  static const util::Error error = util::Error::New("statement is closed");
  return error;
}

}  // namespace

UserStore::UserStore(std::shared_ptr<db::Pool> pool) : db_(std::move(pool)) {}

util::Result<std::shared_ptr<UserStore>> NewUserStore(std::shared_ptr<db::Pool> pool) {
  // Runs before pool is moved into the store. When it fails, the error is returned and no store is
  // built.
  if (util::Error error = pool->prepare(preparedInOrder()))
    return error;
  return std::make_shared<UserStore>(std::move(pool));
}

util::Error UserStore::Close() {
  // The flag is set before the statements are forgotten, so that a later run is refused instead of
  // using a statement that is going away. It does not stop a run already past its check, which is
  // why Close belongs after the last request.
  closed_.store(true, std::memory_order_release);
  // Shutdown has no request deadline to inherit, so closing gets QueryTimeout from now.
  return db_->forget(closedInOrder(), util::Clock::now() + QueryTimeout);
}

// A null tx means the pool. Either way the statement is bounded by the earlier of deadline and
// QueryTimeout from its start, so a transaction of three statements may take longer than one
// QueryTimeout in all.
awaitable<db::Reply> UserStore::run(util::Deadline deadline, db::Tx* tx, std::string_view sql,
                                    db::Params params) {
  // The acquire load pairs with the release store in Close. The refusal travels as a failed Reply,
  // so callers handle it like an error from the database.
  if (closed_.load(std::memory_order_acquire))
    co_return db::Reply::failed(ErrStatementClosed());
  if (tx)
    co_return co_await runStatement(*tx, deadline, sql, std::move(params));
  co_return co_await runStatement(*db_, deadline, sql, std::move(params));
}

// Runs in the caller's transaction and neither commits nor rolls back. On success it fills only
// ID, CreatedAt and UpdatedAt; RoleID and Role stay as the caller left them.
awaitable<util::Error> UserStore::Create(util::Deadline deadline, db::Tx& tx, User& user) {
  const std::string role = user.Role.Name.empty() ? kDefaultRole : user.Role.Name;
  // The five plain values take $1 to $5 and the role name inside the subquery takes $6. A role
  // name without a row makes the subquery NULL, and role_id with it.
  auto built =
      psql.insert("users")
          .columns({"first_name", "last_name", "username", "email", "password", "role_id"})
          .values({db::text(user.FirstName), db::text(user.LastName), db::text(user.Username),
                   db::text(user.Email), db::bytes(user.Password.hash),
                   Expr("(SELECT id FROM roles WHERE name = ?)", {db::text(role)})})
          .suffix("RETURNING id, created_at, updated_at")
          .toSql();
  if (!built)
    co_return built.error();
  static const util::Error noRow = util::Error::New("user insert returned no row");
  const db::Reply reply = co_await runStatement(tx, deadline, built->sql, std::move(built->args));
  // Checked here because scanInserted would return reply.error as it is, without passing it
  // through userInsertError.
  if (reply.error)
    co_return userInsertError(reply);
  co_return scanInserted(reply, noRow, user.ID, user.CreatedAt, user.UpdatedAt);
}

awaitable<util::Error> UserStore::CreateAndInvite(util::Deadline deadline, User& user,
                                                  std::string token,
                                                  std::chrono::nanoseconds invitationExp) {
  // The lambda refers to this coroutine's parameters, which stay alive because the frame is
  // suspended until withTx finishes. The same holds for the other transactions below; none of them
  // may be started without being awaited.
  co_return co_await withTx(*db_, deadline, [&](db::Tx& tx) -> awaitable<util::Error> {
    const util::Error created = co_await Create(deadline, tx, user);
    if (created)
      co_return created;
    // user.ID is known only once Create has scanned its row, so the invitation has to come second.
    // If it fails, the user's row is rolled back, but user still holds the id and timestamps of
    // that insert.
    co_return co_await createUserInvitation(deadline, tx, user.ID, invitationExp, token);
  });
}

awaitable<util::Error> UserStore::Activate(util::Deadline deadline, std::string token) {
  co_return co_await withTx(*db_, deadline, [&](db::Tx& tx) -> awaitable<util::Error> {
    // An unknown or expired token gives ErrNotFound here, and withTx rolls back with nothing
    // changed.
    auto user = co_await getUserFromInvitation(deadline, tx, token);
    if (!user)
      co_return user.error();
    user->IsActive = true;
    const util::Error updated = co_await update(deadline, &tx, *user);
    if (updated)
      co_return updated;
    // Removing the invitation in the same transaction uses the token up exactly when the user
    // becomes active: neither can happen without the other.
    co_return co_await deleteUserInvitation(deadline, tx, user->ID);
  });
}

// An inactive user gives ErrNotFound just like an unknown id, since the statement itself filters
// on is_active.
awaitable<util::Result<User>> UserStore::GetByID(util::Deadline deadline, std::int64_t id) {
  db::Params params{db::integer(id)};
  const db::Reply reply = co_await run(deadline, nullptr, kGetByID, std::move(params));
  co_return firstRecord(reply, scanUserWithRole);
}

awaitable<util::Result<User>> UserStore::GetByEmail(util::Deadline deadline, std::string email) {
  db::Params params{db::text(std::move(email))};
  const db::Reply reply = co_await run(deadline, nullptr, kGetByEmail, std::move(params));
  co_return firstRecord(reply, scanUserWithRole);
}

awaitable<util::Result<std::vector<User>>> UserStore::GetAll(util::Deadline deadline,
                                                             std::int64_t userID,
                                                             std::int64_t roleLevel) {
  auto built = listingStatement(userID, roleLevel);
  // No matching user is not an error: the caller then gets an empty vector.
  if (!built)
    co_return built.error();
  // The listing is bounded by the caller's deadline alone, not by QueryTimeout.
  co_return allRecords(co_await db_->query(deadline, built->sql, std::move(built->args)),
                       scanListedUser);
}

awaitable<util::Result<Pages<User>>> UserStore::GetAllPages(util::Deadline deadline,
                                                            std::int64_t userID,
                                                            std::int64_t roleLevel) {
  // The same statement and scan function as GetAll, so both list the same users in the same order;
  // only the way the rows are fetched differs.
  auto built = listingStatement(userID, roleLevel);
  if (!built)
    co_return built.error();
  util::Result<db::Cursor> cursor =
      co_await db::Cursor::open(*db_, deadline, built->sql, std::move(built->args));
  if (!cursor)
    co_return cursor.error();
  // The pages take over the cursor and the original deadline, so reading them gets no fresh time
  // of its own.
  co_return Pages<User>(std::move(cursor.value()), deadline, scanListedUser);
}

awaitable<util::Error> UserStore::Update(util::Deadline deadline, User& user) {
  co_return co_await update(deadline, nullptr, user);
}

awaitable<util::Error> UserStore::PasswordResetRequest(util::Deadline deadline, std::int64_t userID,
                                                       std::string token,
                                                       std::chrono::nanoseconds expiration) {
  // Only adds a request. Earlier ones of the same user are left in place until ResetPassword
  // deletes them all together.
  co_return co_await withTx(*db_, deadline, [&](db::Tx& tx) -> awaitable<util::Error> {
    co_return co_await createPasswordResetRequest(deadline, tx, userID, token, expiration);
  });
}

awaitable<util::Result<User>> UserStore::GetByPasswordToken(util::Deadline deadline,
                                                            std::string token) {
  // The table is searched for the SHA-256 hex digest of token, so callers pass the token itself
  // and not its digest. Looking it up does not use it up.
  db::Params params{db::text(util::sha256Hex(token)), now()};
  const db::Reply found =
      co_await run(deadline, nullptr, kGetUserFromPasswordToken, std::move(params));
  co_return firstRecord(found, scanUserByToken);
}

awaitable<util::Error> UserStore::ResetPassword(util::Deadline deadline, std::string token,
                                                password newPassword) {
  // An unhashed holder would leave the account without a usable password.
  if (newPassword.hash.empty())
    co_return util::Error::New("reset password: the new password is not hashed");
  // The token is looked up again inside the transaction: a reset may have used it since the
  // caller found it.
  co_return co_await withTx(*db_, deadline, [&](db::Tx& tx) -> awaitable<util::Error> {
    auto user = co_await getUserFromPasswordToken(deadline, tx, token);
    if (!user)
      co_return user.error();
    // The fields go back as they were just read, so the new value this brings is updated_at.
    const util::Error updated = co_await update(deadline, &tx, *user);
    if (updated)
      co_return updated;
    // The order follows the numbers and not the text of kUpdatePassword, which names $3 before $2.
    // The timestamp is a whole second, so the cast to bigint in the user reads loses nothing.
    db::Params stored{db::bytes(newPassword.hash), db::integer(user->ID),
                      db::timestamp(firstSecondAfter(std::chrono::system_clock::now()))};
    const db::Reply reply = co_await runStatement(tx, deadline, kUpdatePassword, std::move(stored));
    if (reply.error)
      co_return reply.error;
    // Deletes every reset request of the user, so other tokens still outstanding end with this
    // one. A failure here also takes back the new password.
    co_return co_await deletePasswordResetRequest(deadline, tx, user->ID);
  });
}

awaitable<util::Result<bool>> UserStore::ClaimResetMail(util::Deadline deadline,
                                                        std::int64_t userID,
                                                        std::chrono::system_clock::time_point at,
                                                        std::chrono::nanoseconds interval) {
  // With at 12:00:00 and an interval of 60 seconds, since is 11:59:00. A claim made at 11:59:00 no
  // longer blocks, while one made at 11:59:01 does.
  const auto since = at - std::chrono::duration_cast<std::chrono::system_clock::duration>(interval);
  db::Params params{db::integer(userID), db::timestamp(at), db::timestamp(since)};
  const db::Reply reply = co_await run(deadline, nullptr, kClaimResetMail, std::move(params));
  if (reply.error)
    co_return reply.error;
  // The statement returns the id only when it updated the row, so a row means the claim was won.
  // An unknown userID also gives false.
  co_return reply.rows.size() > 0;
}

// at must be the very time given to ClaimResetMail, as the statement matches on it. When a later
// claim has replaced it, nothing changes and no error is returned. After a release the next claim
// succeeds at once, whatever its interval.
awaitable<util::Error> UserStore::ReleaseResetMail(util::Deadline deadline, std::int64_t userID,
                                                   std::chrono::system_clock::time_point at) {
  db::Params params{db::integer(userID), db::timestamp(at)};
  const db::Reply reply = co_await run(deadline, nullptr, kReleaseResetMail, std::move(params));
  co_return reply.error;
}

// Removes the row itself, unlike DeleteUser, which keeps it and only clears is_active. An id
// without a row is not an error.
awaitable<util::Error> UserStore::Delete(util::Deadline deadline, std::int64_t id) {
  co_return co_await withTx(*db_, deadline, [&](db::Tx& tx) -> awaitable<util::Error> {
    const util::Error deleted = co_await deleteByID(deadline, tx, id);
    if (deleted)
      co_return deleted;
    co_return co_await deleteUserInvitation(deadline, tx, id);
  });
}

awaitable<util::Error> UserStore::DeleteUser(util::Deadline deadline, std::int64_t id) {
  // The flag takes $1 and the id $2. From then on GetByID, GetByEmail and the listings pass over
  // the user, as they all ask for is_active = true.
  auto built = psql.update("users")
                   .set("is_active", db::boolean(false))
                   .where(Expr("id = ?", {db::integer(id)}))
                   .toSql();
  if (!built)
    co_return built.error();
  const db::Reply reply = co_await runStatement(*db_, deadline, built->sql, std::move(built->args));
  co_return reply.error;
}

awaitable<util::Result<User>> UserStore::getUserFromInvitation(util::Deadline deadline, db::Tx& tx,
                                                               const std::string& token) {
  db::Params params{db::text(util::sha256Hex(token)), now()};
  // Passing tx makes this read part of the transaction whose later steps rely on it.
  const db::Reply reply = co_await run(deadline, &tx, kGetByInvitation, std::move(params));
  co_return firstRecord(reply, scanUserByToken);
}

awaitable<util::Result<User>> UserStore::getUserFromPasswordToken(util::Deadline deadline,
                                                                  db::Tx& tx,
                                                                  const std::string& token) {
  db::Params params{db::text(util::sha256Hex(token)), now()};
  const db::Reply reply = co_await run(deadline, &tx, kGetUserFromPasswordToken, std::move(params));
  co_return firstRecord(reply, scanUserByToken);
}

awaitable<util::Error> UserStore::createUserInvitation(util::Deadline deadline, db::Tx& tx,
                                                       std::int64_t userID,
                                                       std::chrono::nanoseconds exp,
                                                       const std::string& token) {
  // The token is stored as given, while getUserFromInvitation searches for the digest of what it
  // is handed. An invitation is therefore found only if the text stored here is already that
  // digest.
  db::Params params{db::integer(userID), db::text(token), nowPlus(exp)};
  const db::Reply reply = co_await run(deadline, &tx, kInviteCreate, std::move(params));
  co_return reply.error;
}

awaitable<util::Error> UserStore::createPasswordResetRequest(util::Deadline deadline, db::Tx& tx,
                                                             std::int64_t userID,
                                                             const std::string& token,
                                                             std::chrono::nanoseconds expiration) {
  // As with invitations, the token is stored unchanged and has to be the digest that the lookups
  // compute.
  db::Params params{db::integer(userID), db::text(token), nowPlus(expiration)};
  const db::Reply reply =
      co_await run(deadline, &tx, kPasswordResetRequestCreate, std::move(params));
  co_return reply.error;
}

// Nothing is written back to user: its UpdatedAt keeps the old value although the row gets a new
// one. An id without a row changes nothing and still returns no error.
awaitable<util::Error> UserStore::update(util::Deadline deadline, db::Tx* tx, const User& user) {
  db::Params params{db::text(user.FirstName), db::text(user.LastName),    db::text(user.Username),
                    db::text(user.Email),     db::boolean(user.IsActive), now(),
                    db::integer(user.ID)};
  const db::Reply reply = co_await run(deadline, tx, kUpdate, std::move(params));
  co_return reply.error;
}

awaitable<util::Error> UserStore::deleteUserInvitation(util::Deadline deadline, db::Tx& tx,
                                                       std::int64_t userID) {
  // Having no invitation to delete counts as success, so Delete also works for users who were
  // never invited or are already active.
  db::Params params{db::integer(userID)};
  const db::Reply reply = co_await run(deadline, &tx, kInvitationDelete, std::move(params));
  co_return reply.error;
}

awaitable<util::Error> UserStore::deletePasswordResetRequest(util::Deadline deadline, db::Tx& tx,
                                                             std::int64_t userID) {
  db::Params params{db::integer(userID)};
  const db::Reply reply =
      co_await run(deadline, &tx, kDeletePasswordResetRequest, std::move(params));
  co_return reply.error;
}

awaitable<util::Error> UserStore::deleteByID(util::Deadline deadline, db::Tx& tx, std::int64_t id) {
  db::Params params{db::integer(id)};
  const db::Reply reply = co_await run(deadline, &tx, kDelete, std::move(params));
  co_return reply.error;
}

}  // namespace quorvia::store
