/*
 * Builds an in-process application whose storage and mail interfaces are answered by fixed data,
 * and drives a single request handler through it. newApp fills the configuration, then plugs in
 * the store classes, a silent logger, the mailer and the authenticator. The store classes hold no
 * fields: records are built afresh from small helper functions on each call, so nothing a request
 * writes is seen by a later one and runs don't influence each other through them. runHandler turns
 * the coroutine into a plain blocking call by running it on a shared io_context.
 */
#include "fuzz/support/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "auth/jwt.hpp"
#include "mailer/client.hpp"
#include "store/errors.hpp"
#include "store/storage.hpp"

namespace quorvia::fuzz {
namespace {

using boost::asio::awaitable;
using store::Comment;
using store::Post;
using store::PostWithMetadata;
using store::Role;
using store::User;

// Built on first use and then shared, so callers in coroutines can return it without constructing
// the error each time.
const util::Error& errNoDatabase() {
  static const util::Error err = util::Error::New("no database in the fuzz build");
  return err;
}

// Any name other than "admin" and "moderator" yields the plain user role, so a caller that must
// reject unknown names has to check before calling.
Role roleNamed(std::string_view name) {
  if (name == "admin")
    return {3, "admin", 3, "an administrator"};
  if (name == "moderator")
    return {2, "moderator", 2, "a moderator"};
  return {1, "user", 1, "a user"};
}

// The single source of user records for the stores. Only ids 1 and 2 exist; zero, negative and
// larger ids give ErrNotFound.
util::Result<User> userWithID(std::int64_t id) {
  if (id != 1 && id != 2)
    return store::ErrNotFound();
  User user;
  user.ID = id;
  user.FirstName = id == 1 ? "Ada" : "Charles";
  user.LastName = id == 1 ? "Lovelace" : "Babbage";
  user.Username = id == 1 ? "ada" : "charles";
  user.Email = id == 1 ? "ada@example.com" : "charles@example.com";
  user.IsActive = true;
  user.Role = roleNamed(id == 1 ? "admin" : "user");
  // Copied from the role just assigned so the two fields agree, which means it must come after
  // that assignment. For id 1 the role is admin, so RoleID becomes 3.
  user.RoleID = user.Role.ID;
  user.CreatedAt = "2025-01-01T00:00:00Z";
  user.UpdatedAt = user.CreatedAt;
  return user;
}

class Users final : public store::UserStorage {
 public:
  awaitable<util::Error> Activate(util::Deadline, std::string) override {
    co_return store::ErrNotFound();
  }
  awaitable<util::Error> Create(util::Deadline, db::Tx&, User&) override {
    co_return errNoDatabase();
  }
  awaitable<util::Error> CreateAndInvite(util::Deadline, User& user, std::string,
                                         std::chrono::nanoseconds) override {
    // The first id after the two fixed users. The user is not kept, so a later GetByID(3) still
    // gives ErrNotFound.
    user.ID = 3;
    co_return util::Error();
  }
  awaitable<util::Error> Delete(util::Deadline, std::int64_t) override { co_return util::Error(); }
  awaitable<util::Error> DeleteUser(util::Deadline, std::int64_t) override {
    co_return util::Error();
  }
  awaitable<util::Result<std::vector<User>>> GetAll(util::Deadline, std::int64_t,
                                                    std::int64_t) override {
    // Calling value() without a check relies on userWithID succeeding for exactly these two ids.
    std::vector<User> users{userWithID(1).value(), userWithID(2).value()};
    co_return users;
  }
  // Pages come from a database cursor, which this app has none of: the listing answers 500.
  awaitable<util::Result<store::Pages<User>>> GetAllPages(util::Deadline, std::int64_t,
                                                          std::int64_t) override {
    co_return util::Error::New("no database in the fuzz app");
  }
  awaitable<util::Result<User>> GetByEmail(util::Deadline, std::string email) override {
    // An exact, case-sensitive comparison; every other address is reported as not found, including
    // the one user 2 carries.
    if (email == "ada@example.com")
      co_return userWithID(1);
    co_return store::ErrNotFound();
  }
  awaitable<util::Result<User>> GetByID(util::Deadline, std::int64_t id) override {
    co_return userWithID(id);
  }
  awaitable<util::Error> PasswordResetRequest(util::Deadline, std::int64_t, std::string,
                                              std::chrono::nanoseconds) override {
    co_return util::Error();
  }
  awaitable<util::Result<User>> GetByPasswordToken(util::Deadline, std::string) override {
    co_return store::ErrNotFound();
  }
  awaitable<util::Error> ResetPassword(util::Deadline, std::string, store::password) override {
    co_return store::ErrNotFound();
  }
  awaitable<util::Error> Update(util::Deadline, User&) override { co_return util::Error(); }
  // Every claim is granted, since no earlier claim is remembered.
  awaitable<util::Result<bool>> ClaimResetMail(util::Deadline, std::int64_t,
                                               std::chrono::system_clock::time_point,
                                               std::chrono::nanoseconds) override {
    co_return true;
  }
  awaitable<util::Error> ReleaseResetMail(util::Deadline, std::int64_t,
                                          std::chrono::system_clock::time_point) override {
    co_return util::Error();
  }
};

// The one comment every post has.
std::vector<Comment> commentsOf(std::int64_t postID) {
  // The post id is echoed without checking that such a post exists. The nested User is filled with
  // just the id and username, and must stay in step with UserID and with user 1 in userWithID.
  Comment comment;
  comment.ID = 1;
  comment.PostID = postID;
  comment.UserID = 1;
  comment.Content = "A first comment";
  comment.User.ID = 1;
  comment.User.Username = "ada";
  return {comment};
}

class Posts final : public store::PostStorage {
 public:
  // Fills in the id and times through the caller's reference, which is how the handler gets them
  // back.
  awaitable<util::Error> Create(util::Deadline, Post& post) override {
    post.ID = 3;
    post.CreatedAt = "2025-01-01T00:00:00Z";
    post.UpdatedAt = post.CreatedAt;
    co_return util::Error();
  }
  awaitable<util::Error> Delete(util::Deadline, std::int64_t id) override {
    co_return id == 1 || id == 2 ? util::Error() : store::ErrNotFound();
  }
  awaitable<util::Result<Post>> GetByID(util::Deadline, std::int64_t id) override {
    if (id != 1 && id != 2)
      co_return store::ErrNotFound();
    Post post;
    post.ID = id;
    post.Title = "On the engine";
    post.Content = "Notes <b>&</b> sketches";
    // The ids are crossed, so each of the two users has one post of their own and one by somebody
    // else: ownership checks can go either way for both.
    post.UserID = id == 1 ? 2 : 1;
    post.Tags = std::vector<std::string>{"math", "engines"};
    post.CreatedAt = "2025-01-01T00:00:00Z";
    post.UpdatedAt = post.CreatedAt;
    post.Version = 1;
    co_return post;
  }
  awaitable<util::Result<store::Pages<Comment>>> GetCommentPages(util::Deadline,
                                                                 std::int64_t) override {
    co_return util::Error::New("no database in the fuzz app");
  }
  awaitable<util::Result<Post>> GetByIDWithComments(util::Deadline, std::int64_t id) override {
    util::Result<Post> post = co_await GetByID(util::kNoDeadline, id);
    // Comments are attached only on success; a failed result has no post to dereference and is
    // passed on as it is.
    if (post)
      post->Comments = commentsOf(id);
    co_return post;
  }
  // The two lookups fail differently. An unknown caller fails the whole call before the post is
  // looked up, while an unknown post is carried inside the successful result. With callerID 1 and
  // id 9 the result holds Ada as caller and ErrNotFound as post; with callerID 9 the result itself
  // is ErrNotFound.
  awaitable<util::Result<store::CallerAndPost>> GetByIDWithCaller(util::Deadline,
                                                                  std::int64_t callerID,
                                                                  std::int64_t id) override {
    util::Result<User> caller = userWithID(callerID);
    if (!caller)
      co_return caller.error();
    util::Result<Post> post = co_await GetByIDWithComments(util::kNoDeadline, id);
    co_return store::CallerAndPost{.caller = std::move(*caller), .post = std::move(post)};
  }
  awaitable<util::Result<std::vector<PostWithMetadata>>> GetUserFeed(
      util::Deadline, std::int64_t, store::PaginatedFeedQuery) override {
    co_return std::vector<PostWithMetadata>{};
  }
  awaitable<util::Error> Update(util::Deadline, Post& post) override {
    // Raises the version in the caller's object only: a post read at version 1 leaves here at 2,
    // and the next GetByID gives 1 again.
    ++post.Version;
    co_return util::Error();
  }
};

class Comments final : public store::CommentStorage {
 public:
  awaitable<util::Error> Create(util::Deadline, Comment& comment) override {
    comment.ID = 1;
    comment.CreatedAt = "2025-01-01T00:00:00Z";
    comment.UpdatedAt = comment.CreatedAt;
    co_return util::Error();
  }
  awaitable<util::Result<std::vector<Comment>>> GetByPostID(util::Deadline,
                                                            std::int64_t postID) override {
    co_return commentsOf(postID);
  }
};

class Followers final : public store::FollowerStorage {
 public:
  awaitable<util::Error> Follow(util::Deadline, std::int64_t, std::int64_t) override {
    co_return errNoDatabase();
  }
  awaitable<util::Error> Unfollow(util::Deadline, std::int64_t, std::int64_t) override {
    co_return errNoDatabase();
  }
};

class Roles final : public store::RoleStorage {
 public:
  awaitable<util::Result<Role>> GetByName(util::Deadline, std::string name) override {
    // Needed before roleNamed, which would otherwise turn an unknown name into the user role.
    if (name != "user" && name != "moderator" && name != "admin")
      co_return store::ErrNotFound();
    co_return roleNamed(name);
  }
};

class Mailer final : public mailer::Client {
 public:
  awaitable<mailer::SendResult> Send(std::string, std::string, std::string, mailer::TemplateData,
                                     bool, mailer::MailWait) override {
    co_return mailer::SendResult{202, {}};
  }
};

}  // namespace

std::shared_ptr<auth::Authenticator> newAuthenticator() {
  // The clock is passed in as a function returning a constant, so time-based token checks give the
  // same verdict on every run.
  return auth::NewJWTAuthenticator(
      std::string(kTokenSecret), std::string(kTokenAudience), std::string(kTokenIssuer),
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds)); });
}

std::unique_ptr<api::api> newApp() {
  auto app = std::make_unique<api::api>();
  api::config& cfg = app->config;
  cfg.addr = ":8080";
  cfg.env = "development";
  cfg.apiURL = "localhost:8080";
  cfg.frontEndURL = "http://localhost:5173";
  cfg.auth.basic = {std::string(kBasicUsername), std::string(kBasicPassword)};
  cfg.auth.token.secret = kTokenSecret;
  cfg.auth.token.exp = std::chrono::hours(24);
  cfg.auth.token.iss = kTokenIssuer;
  cfg.auth.token.aud = kTokenAudience;
  cfg.rateLimiter = {20, std::chrono::minutes(1), false};

  app->store.Users = std::make_shared<Users>();
  app->store.Posts = std::make_shared<Posts>();
  app->store.Comments = std::make_shared<Comments>();
  app->store.Followers = std::make_shared<Followers>();
  app->store.Roles = std::make_shared<Roles>();
  log::LoggerOptions quiet;
  // The sink discards each line it is handed.
  quiet.sink = [](std::string_view) {};
  app->logger = log::Logger(std::move(quiet));
  app->mailer = std::make_shared<Mailer>();
  app->authenticator = newAuthenticator();
  return app;
}

// Blocks until the coroutine has finished, so r and w need only outlive this call. The context is
// shared and restarted here, so calls must not overlap or nest.
void runHandler(const http::Handler& handler, http::Request& r, http::Response& w) {
  // One context for all runs: making one costs more than most inputs.
  static boost::asio::io_context io;
  // run() leaves the context stopped once it is out of work; without the restart, the second
  // call's run() would return at once and its handler would never execute.
  io.restart();
  std::exception_ptr fault;
  // Only queues the coroutine, which executes inside run() below. Capturing fault by reference
  // works because run() returns before the variable goes out of scope.
  boost::asio::co_spawn(io, handler(r, w), [&](std::exception_ptr e) { fault = e; });
  io.run();
  // An exception escaping the handler is stored by the completion callback and raised again here,
  // so it reaches the caller as if the handler were an ordinary function.
  if (fault)
    std::rethrow_exception(fault);
}

}  // namespace quorvia::fuzz
