// The user store against a real database: registration with invitation, activation, reset,
// listing, updates and removal, and closing its statements.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "store/errors.hpp"
#include "store/store_testing.hpp"
#include "store/users.hpp"
#include "util/crypto.hpp"

namespace quorvia::store {
namespace {

using namespace std::chrono_literals;

// Takes accounts through registration, activation, reading, password reset and removal, and
// cross-checks the store with direct SQL. The helpers build on each other: newUser makes an
// unsaved user with a hashed password, and registered stores it, redeems its invitation and reads
// it back. Tokens go in as SHA-256 digests where they are stored and in clear where they are
// redeemed. Activation has to come before GetByID, GetByEmail or GetAll, because those do not show
// inactive users.
class StoreUsers : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }

  UserStorage& users() { return *storage.Users; }

  // A user as registration makes it, with a real bcrypt hash.
  User newUser(const std::string& name) {
    User user;
    user.FirstName = "First " + name;
    user.LastName = "Last " + name;
    user.Username = name;
    user.Email = name + "@example.com";
    // Later Compare calls rely on this fixed password. The check is EXPECT because ASSERT returns
    // without a value and so cannot be used in a function that returns one.
    EXPECT_FALSE(await(user.Password.Set(cpu, "Secret1!")));
    return user;
  }

  // A holder with the bcrypt hash of clear, as the reset handler hands it over.
  password hashed(const std::string& clear) {
    password holder;
    EXPECT_FALSE(await(holder.Set(cpu, clear)));
    return holder;
  }

  // Registers and activates; gives the user as GetByID reads it.
  User registered(const std::string& name, const std::string& role = "") {
    User user = newUser(name);
    user.Role.Name = role;
    const std::string token = "token-" + name;
    // CreateAndInvite writes the new ID into user, and GetByID below needs it. The store gets only
    // the digest, while Activate gets the clear token.
    EXPECT_FALSE(await(users().CreateAndInvite(deadline, user, util::sha256Hex(token), 72h)));
    EXPECT_FALSE(await(users().Activate(deadline, token)));
    // Reading back gives callers the stored values, such as times and role, instead of what was
    // set in memory. If the read fails, the test is marked failed and a default User is returned.
    auto read = await(users().GetByID(deadline, user.ID));
    EXPECT_TRUE(read) << read.error().text();
    return read ? read.value() : User{};
  }
};

TEST_F(StoreUsers, RegistrationStoresAnInactiveUserWithTheDefaultRoleAndOneInvitation) {
  User user = newUser("ada");
  user.RoleID = 42;  // not touched by the insert
  const std::string digest = util::sha256Hex("the-token");
  ASSERT_FALSE(await(users().CreateAndInvite(deadline, user, digest, 72h)));
  EXPECT_GT(user.ID, 0);
  // The Z ending and the T separator pin the time format to an ISO 8601 form in UTC.
  EXPECT_TRUE(user.CreatedAt.ends_with("Z")) << user.CreatedAt;
  EXPECT_NE(user.CreatedAt.find('T'), std::string::npos) << user.CreatedAt;
  EXPECT_EQ(user.UpdatedAt, user.CreatedAt);
  // The insert ignores RoleID and does not correct it in memory either: the object still says 42
  // while the row below has the default role.
  EXPECT_EQ(user.RoleID, 42);
  EXPECT_FALSE(user.IsActive);

  // The inner joins make the row count a check of its own: no invitation would give no row and two
  // would give two. With a lifetime of 72 hours, testing for more than 71 leaves an hour for the
  // test to run.
  const auto row = db.query(
      "SELECT u.is_active, r.name, i.token, i.expiry > now() + interval '71 hours' FROM users u "
      "JOIN roles r ON r.id = u.role_id JOIN invitations i ON i.user_id = u.id WHERE u.id = $1",
      {std::to_string(user.ID)});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "f");
  EXPECT_EQ(row[0][1], "user");
  EXPECT_EQ(row[0][2], digest);
  EXPECT_EQ(row[0][3], "t");
  // The stored hash is the bcrypt text, byte for byte.
  EXPECT_EQ(db.queryValue("SELECT convert_from(password, 'UTF8') FROM users WHERE id = $1",
                          {std::to_string(user.ID)}),
            user.Password.hash);

  // Inactive users are invisible to every read.
  EXPECT_TRUE(is(await(users().GetByID(deadline, user.ID)).error(), ErrNotFound()));
  EXPECT_TRUE(is(await(users().GetByEmail(deadline, user.Email)).error(), ErrNotFound()));
  // Level 1 is not restricted by role, as the listing test shows, so only the inactive state can
  // explain the empty list.
  auto all = await(users().GetAll(deadline, user.ID, 1));
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_TRUE(all->empty());
}

TEST_F(StoreUsers, TakenNamesAreRefusedAndLeaveNothingBehind) {
  User first = newUser("taken");
  ASSERT_FALSE(await(users().CreateAndInvite(deadline, first, util::sha256Hex("t1"), 72h)));

  struct Case {
    std::string name;
    std::string username;
    std::string email;
    const util::Error& want;
  };
  // Each row differs from the stored user in what it shares with it. When both values are taken,
  // the user name is the one reported.
  const std::vector<Case> cases = {
      {"user name", "taken", "other@example.com", ErrDuplicateUsername()},
      {"e-mail", "other", "taken@example.com", ErrDuplicateEmail()},
      {"both", "taken", "taken@example.com", ErrDuplicateUsername()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User user = newUser("x");
    user.Username = c.username;
    user.Email = c.email;
    const util::Error error =
        await(users().CreateAndInvite(deadline, user, util::sha256Hex("t-" + c.name), 72h));
    EXPECT_TRUE(is(error, c.want)) << error.text();
    // The one row is the first user's. A refused registration must leave neither a user nor an
    // invitation, so both counts stay at 1 through the whole loop.
    EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM invitations"), 1);
  }

  // A role that does not exist is the database's own error, unmapped, and also leaves nothing.
  User stray = newUser("stray");
  stray.Role.Name = "no-such-role";
  const util::Error error = await(users().CreateAndInvite(deadline, stray, "digest", 72h));
  ASSERT_TRUE(error);
  // 23502 is PostgreSQL's SQLSTATE for a not-null violation, so an unknown role surfaces as a
  // missing column value and not as a storage error that callers can match.
  EXPECT_NE(error.text().find("23502"), std::string::npos) << error.text();
  EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM invitations"), 1);
}

TEST_F(StoreUsers, ActivationTakesAnUnexpiredInvitationOnce) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds lifetime;
    bool activates;
  };
  // A negative lifetime puts the expiry one second in the past, so the expired case needs no
  // waiting.
  const std::vector<Case> cases = {
      {"valid", 72h, true},
      {"expired", -1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User user = newUser(c.name);
    const std::string token = "clear-" + c.name;
    ASSERT_FALSE(
        await(users().CreateAndInvite(deadline, user, util::sha256Hex(token), c.lifetime)));
    // The clear token is what activates; its digest as a token does not.
    EXPECT_TRUE(is(await(users().Activate(deadline, util::sha256Hex(token))), ErrNotFound()));

    // This comes after the failed attempt with the digest, so the valid case also shows that a
    // wrong token does not use up the invitation.
    const util::Error error = await(users().Activate(deadline, token));
    auto read = await(users().GetByID(deadline, user.ID));
    if (c.activates) {
      EXPECT_FALSE(error) << error.text();
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_TRUE(read->IsActive);
      EXPECT_EQ(
          count("SELECT count(*) FROM invitations WHERE user_id = $1", {std::to_string(user.ID)}),
          0);
      // Activation deleted the invitation row, so the same token is now unknown. Callers cannot
      // tell a used token from one that never existed.
      EXPECT_TRUE(is(await(users().Activate(deadline, token)), ErrNotFound()));
    } else {
      EXPECT_TRUE(is(error, ErrNotFound())) << error.text();
      EXPECT_TRUE(is(read.error(), ErrNotFound()));
    }
  }
}

TEST_F(StoreUsers, ReadsCarryHashAndRoleButNoRoleID) {
  const User moderator = registered("mo", "moderator");
  EXPECT_EQ(moderator.Username, "mo");
  EXPECT_EQ(moderator.FirstName, "First mo");
  EXPECT_EQ(moderator.Email, "mo@example.com");
  // The role's id is delivered in RoleID, 2 for a moderator, while the nested Role has its name,
  // level and description but keeps ID 0.
  EXPECT_EQ(moderator.Role.ID, 0);
  EXPECT_EQ(moderator.RoleID, 2);
  EXPECT_EQ(moderator.Role.Name, "moderator");
  EXPECT_EQ(moderator.Role.Level, 2);
  EXPECT_FALSE(moderator.Role.Description.empty());
  // Compare returns no error on a match, which shows that the hash survived the trip through the
  // database.
  EXPECT_FALSE(await(moderator.Password.Compare(cpu, "Secret1!")));

  auto byEmail = await(users().GetByEmail(deadline, "mo@example.com"));
  ASSERT_TRUE(byEmail) << byEmail.error().text();
  EXPECT_EQ(byEmail->ID, moderator.ID);
  EXPECT_EQ(byEmail->Password.hash, moderator.Password.hash);
  // The e-mail lookup is case sensitive: other capitals count as another address.
  EXPECT_TRUE(is(await(users().GetByEmail(deadline, "MO@example.com")).error(), ErrNotFound()));
  EXPECT_TRUE(is(await(users().GetByID(deadline, moderator.ID + 100)).error(), ErrNotFound()));
}

TEST_F(StoreUsers, ListingForModeratorsShowsLowerRolesAndThemselves) {
  const std::int64_t plain = insertUser("plain", "user");
  const std::int64_t moderator = insertUser("mod", "moderator");
  const std::int64_t otherModerator = insertUser("mod2", "moderator");
  const std::int64_t admin = insertUser("admin", "admin");
  // An inactive user with the lowest role; it would appear in all four lists if the listing did
  // not filter on activity.
  insertUser("gone", "user", false);
  // Distinct creation times, oldest first in the order of insertion.
  ASSERT_TRUE(db.exec("UPDATE users SET created_at = now() - (interval '1 minute' * (100 - id))"));

  struct Case {
    std::int64_t caller;
    std::int64_t level;
    std::vector<std::int64_t> want;  // newest first
  };
  // At level 2 the list holds users of lower roles plus the caller, so mod sees itself and plain
  // but not mod2, which has the same role. At level 1 plain still gets everyone active, so the
  // store does not restrict that level; keeping such callers out is not its job.
  const std::vector<Case> cases = {
      {moderator, 2, {moderator, plain}},
      {otherModerator, 2, {otherModerator, plain}},
      {admin, 3, {admin, otherModerator, moderator, plain}},
      {plain, 1, {admin, otherModerator, moderator, plain}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("caller " + std::to_string(c.caller) + " level " + std::to_string(c.level));
    auto listed = await(users().GetAll(deadline, c.caller, c.level));
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::int64_t> ids;
    // A listed user has the role's details but no password hash, unlike the reads by ID and
    // e-mail.
    for (const User& user : *listed) {
      ids.push_back(user.ID);
      EXPECT_TRUE(user.IsActive);
      EXPECT_EQ(user.Password.hash, "");
      EXPECT_GT(user.RoleID, 0);
      EXPECT_EQ(user.Role.ID, 0);
      EXPECT_FALSE(user.Role.Name.empty());
    }
    EXPECT_EQ(ids, c.want);
  }
}

TEST_F(StoreUsers, UpdateWritesNamesAndTouchesOnlyUpdatedAt) {
  User user = registered("upd");
  const std::string created = user.CreatedAt;
  const std::string updated = user.UpdatedAt;
  // Lets the clock move on, so that the new UpdatedAt cannot equal the old one and fail the
  // EXPECT_NE below.
  std::this_thread::sleep_for(10ms);
  user.FirstName = "";
  user.Username = "renamed";
  ASSERT_FALSE(await(users().Update(deadline, user)));
  auto read = await(users().GetByID(deadline, user.ID));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->Username, "renamed");
  EXPECT_EQ(read->FirstName, "");
  EXPECT_EQ(read->CreatedAt, created);
  EXPECT_NE(read->UpdatedAt, updated);
  EXPECT_EQ(read->Password.hash, user.Password.hash);

  // Updating an ID that has no row is not an error, so success does not prove that the user
  // exists.
  User ghost = user;
  ghost.ID += 1000;
  EXPECT_FALSE(await(users().Update(deadline, ghost)));

  // A taken name is the database's error, not a storage error.
  const User other = registered("other");
  user.Username = other.Username;
  const util::Error taken = await(users().Update(deadline, user));
  ASSERT_TRUE(taken);
  // The mapping to ErrDuplicateUsername belongs to registration. A caller of Update that matches
  // on that error would miss this case.
  EXPECT_FALSE(is(taken, ErrDuplicateUsername()));
}

TEST_F(StoreUsers, PasswordResetReplacesTheHashOnceAndHonoursExpiry) {
  const User user = registered("reset");
  ASSERT_FALSE(await(users().PasswordResetRequest(deadline, user.ID, util::sha256Hex("r1"), 168h)));
  ASSERT_FALSE(await(users().PasswordResetRequest(deadline, user.ID, util::sha256Hex("r2"), 168h)));
  ASSERT_FALSE(await(users().PasswordResetRequest(deadline, user.ID, util::sha256Hex("old"), -1s)));
  EXPECT_EQ(count("SELECT count(*) FROM password_reset_requests"), 3);

  // The lookup before hashing finds the user of a live token only, without hash or role.
  for (const std::string token : {"old", "nope"})
    EXPECT_TRUE(is(await(users().GetByPasswordToken(deadline, token)).error(), ErrNotFound()))
        << token;
  const auto owner = await(users().GetByPasswordToken(deadline, "r2"));
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(owner->ID, user.ID);
  EXPECT_EQ(owner->Email, user.Email);
  EXPECT_TRUE(owner->Password.hash.empty());
  EXPECT_EQ(owner->Role.Name, "");

  const password other = hashed("Other2?");
  EXPECT_TRUE(is(await(users().ResetPassword(deadline, "old", other)), ErrNotFound()));
  EXPECT_TRUE(is(await(users().ResetPassword(deadline, "nope", other)), ErrNotFound()));
  // A holder without a hash fails the reset and changes nothing.
  EXPECT_TRUE(await(users().ResetPassword(deadline, "r1", password{})));
  EXPECT_EQ(count("SELECT count(*) FROM password_reset_requests"), 3);

  EXPECT_EQ(user.TokensValidFrom, 0);
  const auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(await(users().ResetPassword(deadline, "r1", other)));
  const auto after = std::chrono::system_clock::now();
  auto read = await(users().GetByID(deadline, user.ID));
  ASSERT_TRUE(read) << read.error().text();
  // Tokens are valid again from the first whole second after the reset.
  EXPECT_GE(read->TokensValidFrom * 1s, before.time_since_epoch());
  EXPECT_LE(read->TokensValidFrom * 1s, after.time_since_epoch() + 1s);
  EXPECT_EQ(await(users().GetByEmail(deadline, user.Email))->TokensValidFrom,
            read->TokensValidFrom);
  EXPECT_FALSE(await(read->Password.Compare(cpu, "Other2?")));
  EXPECT_TRUE(await(read->Password.Compare(cpu, "Secret1!")));
  // Every request of the user is gone, the second token included.
  EXPECT_EQ(count("SELECT count(*) FROM password_reset_requests"), 0);
  const password third = hashed("Third3!");
  for (const std::string token : {"r1", "r2"}) {
    EXPECT_TRUE(is(await(users().GetByPasswordToken(deadline, token)).error(), ErrNotFound()))
        << token;
    EXPECT_TRUE(is(await(users().ResetPassword(deadline, token, third)), ErrNotFound())) << token;
  }
}

// A reset mail is claimed once per interval per user, whoever claims at the same moment; a claim
// given back frees the user at once, unless a later one has replaced it.
TEST_F(StoreUsers, ResetMailClaimsAreSpacedByTheInterval) {
  const User ada = registered("ada");
  const User bob = registered("bob");
  const auto t0 = std::chrono::system_clock::now();

  // Eight claims at once, each on a thread and a connection of its own: exactly one wins.
  std::atomic<int> won{0};
  std::vector<std::thread> claimants;
  for (int i = 0; i < 8; ++i) {
    claimants.emplace_back([&] {
      boost::asio::io_context own;
      const auto claimed = testing::await(own, users().ClaimResetMail(deadline, ada.ID, t0, 1min));
      EXPECT_TRUE(claimed) << claimed.error().text();
      if (claimed && *claimed)
        ++won;
    });
  }
  for (auto& claimant : claimants)
    claimant.join();
  EXPECT_EQ(won.load(), 1);

  struct Case {
    std::string name;
    const User* user;
    std::chrono::system_clock::duration after;  // since t0
    bool claimed;
  };
  const Case cases[] = {
      {"within the interval", &ada, 59s, false},
      {"another user", &bob, 1s, true},
      {"at the interval's end", &ada, 60s, true},
      {"right after that claim", &ada, 61s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto claimed = await(users().ClaimResetMail(deadline, c.user->ID, t0 + c.after, 1min));
    ASSERT_TRUE(claimed) << claimed.error().text();
    EXPECT_EQ(*claimed, c.claimed);
  }

  // Giving back a claim that was replaced changes nothing; giving back the last one frees.
  ASSERT_FALSE(await(users().ReleaseResetMail(deadline, ada.ID, t0)));
  EXPECT_FALSE(*await(users().ClaimResetMail(deadline, ada.ID, t0 + 62s, 1min)));
  ASSERT_FALSE(await(users().ReleaseResetMail(deadline, ada.ID, t0 + 60s)));
  EXPECT_TRUE(*await(users().ClaimResetMail(deadline, ada.ID, t0 + 62s, 1min)));
  // With no interval every claim wins.
  EXPECT_TRUE(*await(users().ClaimResetMail(deadline, ada.ID, t0 + 62s, 0s)));
}

TEST_F(StoreUsers, DeleteRemovesTheUserWithInvitationsAndDeleteUserDeactivates) {
  User pending = newUser("pending");
  ASSERT_FALSE(await(users().CreateAndInvite(deadline, pending, util::sha256Hex("p"), 72h)));
  ASSERT_FALSE(await(users().Delete(deadline, pending.ID)));
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM invitations"), 0);
  // Deleting a user who is already gone counts as success.
  EXPECT_FALSE(await(users().Delete(deadline, pending.ID)));

  const User active = registered("active");
  ASSERT_FALSE(await(users().DeleteUser(deadline, active.ID)));
  EXPECT_TRUE(is(await(users().GetByID(deadline, active.ID)).error(), ErrNotFound()));
  // DeleteUser keeps the row and only clears is_active, while Delete above removed it. The user is
  // hidden from GetByID either way, so only SQL shows the difference.
  EXPECT_EQ(db.queryValue("SELECT is_active FROM users WHERE id = $1", {std::to_string(active.ID)}),
            "f");
  EXPECT_FALSE(await(users().DeleteUser(deadline, active.ID + 100)));
}

// One connection's backend is gone when the store closes: its statement fails, the others are
// still closed, on the connection that is left too, and the first failure is reported.
TEST_F(StoreUsers, CloseClosesEveryStatementAndReportsTheFirstFailure) {
  // A second connection that holds one of the statements, besides the first that holds all.
  std::string firstPid;
  {
    // Holding this lease keeps the first connection busy, which forces GetByID below onto a second
    // one. The lease ends with the block, so both connections are idle again afterwards.
    auto lease = await(pool->acquire(util::kNoDeadline));
    ASSERT_TRUE(lease) << lease.error().text();
    const db::Reply pid =
        await(pool->query(*lease, util::kNoDeadline, "SELECT pg_backend_pid()", {}));
    ASSERT_FALSE(pid.error);
    firstPid = std::string(pid.rows.value(0, 0));
    // The lookup is expected to fail, since there is no user 1. It is made for its side effect of
    // preparing the statement on the second connection.
    ASSERT_TRUE(await(users().GetByID(deadline, 1)).error());  // runs on a second connection
  }
  ASSERT_EQ(pool->stats().Idle, 2);
  // The second argument makes PostgreSQL wait up to 5000 ms for the backend to end, so Close
  // surely meets a dead connection. The call goes through db, not through the pool under test.
  ASSERT_EQ(db.queryValue("SELECT pg_terminate_backend($1, 5000)", {firstPid}), "t");

  const util::Error error = storage.Users->Close();
  EXPECT_TRUE(error);

  // The connection that is left no longer holds the statement it had.
  EXPECT_EQ(pool->stats().OpenConnections, 1);
  // pg_prepared_statements shows only the session that asks. With one connection left, the query
  // must run on the one that held the user statement.
  const db::Reply left =
      await(pool->query(util::kNoDeadline, "SELECT name FROM pg_prepared_statements", {}));
  ASSERT_FALSE(left.error) << left.error.text();
  EXPECT_EQ(left.rows.size(), 0);

  EXPECT_EQ(await(users().GetByID(deadline, 1)).error().text(), "statement is closed");
  // The role store's statement is not the user store's to close.
  auto role = await(storage.Roles->GetByName(deadline, "user"));
  EXPECT_TRUE(role) << role.error().text();
  // Closing again succeeds; the earlier failure is not reported a second time.
  EXPECT_FALSE(storage.Users->Close());
}

}  // namespace
}  // namespace quorvia::store
