/*
 * Turns reads, writes and removals of cached users into single Redis commands run on the client's
 * coroutine path. Each operation checks for a client, builds the user's key, awaits the reply and
 * maps it to a result. A command that fails is counted as an error, while a refusal before sending
 * leaves the counters alone.
 */
#include "store/cache/user_store.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "store/cache/counters.hpp"
#include "store/cache/user_json.hpp"

namespace quorvia::store::cache {
namespace {

// The command's error, counted.
util::Error failed(util::Error err) {
  countCacheError();
  return err;
}

}  // namespace

const util::Error& ErrCacheDisabled() {
  static const util::Error error = util::Error::New("redis cache disabled");
  return error;
}

// Get, Set and Delete must all build the key here to reach the same entry: ID 42 gives "user-42".
std::string userKey(std::int64_t userID) {
  return "user-" + std::to_string(userID);
}

boost::asio::awaitable<util::Result<std::optional<User>>> UserStore::Get(util::Deadline deadline,
                                                                         std::int64_t userID) {
  if (!rdb_)
    co_return ErrCacheDisabled();
  const std::string key = userKey(userID);
  // The views point into key, a local of the coroutine, so it stays alive while run() is
  // suspended.
  const std::string_view args[] = {"GET", key};
  util::Result<RedisReply> reply = co_await rdb_->run(args, deadline);
  if (!reply)
    co_return failed(reply.error());
  if (reply->kind == RedisReply::Kind::nil) {
    countCacheMiss();
    co_return std::optional<User>();
  }
  if (reply->kind != RedisReply::Kind::text)
    co_return failed(util::Error::New("redis: unexpected reply to GET"));

  // Built in place because decodeUser writes through *user, which needs an existing object.
  std::optional<User> user(std::in_place);
  if (util::Error err = decodeUser(reply->text, *user)) {
    // An entry of an earlier version of the server is read afresh from the database (and then
    // replaced) rather than believed.
    if (is(err, ErrOutdatedUser())) {
      countCacheMiss();
      co_return std::optional<User>();
    }
    co_return failed(std::move(err));
  }
  countCacheHit();
  co_return user;
}

boost::asio::awaitable<util::Error> UserStore::Set(util::Deadline deadline, const User& user) {
  if (user.ID == 0)
    co_return util::Error::New("user ID is required");
  if (!rdb_)
    co_return ErrCacheDisabled();
  const std::string key = userKey(user.ID);
  // SETEX reads this argument as whole seconds, so kUserExpTime must count in seconds.
  const std::string lifetime = std::to_string(kUserExpTime.count());
  const std::string value = encodeUser(user);
  const std::string_view args[] = {"SETEX", key, lifetime, value};
  util::Result<RedisReply> reply = co_await rdb_->run(args, deadline);
  co_return reply ? util::Error() : failed(reply.error());
}

boost::asio::awaitable<util::Error> UserStore::Delete(util::Deadline deadline,
                                                      std::int64_t userID) {
  if (!rdb_)
    co_return ErrCacheDisabled();
  const std::string key = userKey(userID);
  const std::string_view args[] = {"DEL", key};
  util::Result<RedisReply> reply = co_await rdb_->run(args, deadline);
  // DEL answers an absent key with the integer 0, which is a successful reply and so no error.
  co_return reply ? util::Error() : failed(reply.error());
}

Storage NewRedisStorage(std::shared_ptr<RedisClient> rdb) {
  return Storage{std::make_shared<UserStore>(std::move(rdb))};
}

}  // namespace quorvia::store::cache
