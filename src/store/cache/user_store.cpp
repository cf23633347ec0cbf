#include "store/cache/user_store.hpp"

#include <string>
#include <utility>
#include <vector>

#include "store/cache/user_json.hpp"

namespace quorvia::store::cache {

const util::Error& ErrCacheDisabled() {
  static const util::Error error = util::Error::New("redis cache disabled");
  return error;
}

std::string userKey(std::int64_t userID) {
  return "user-" + std::to_string(userID);
}

boost::asio::awaitable<util::Result<std::optional<User>>> UserStore::Get(const http::Context& ctx,
                                                                         std::int64_t userID) {
  if (!rdb_)
    co_return ErrCacheDisabled();
  std::vector<std::string> args{"GET", userKey(userID)};
  util::Result<RedisReply> reply = co_await rdb_->run(std::move(args), ctx.deadline());
  if (!reply)
    co_return reply.error();
  if (reply->kind == RedisReply::Kind::nil)
    co_return std::optional<User>();
  if (reply->kind != RedisReply::Kind::text)
    co_return util::Error::New("redis: unexpected reply to GET");

  User user;
  if (util::Error err = decodeUser(reply->text, user))
    co_return err;
  co_return std::optional<User>(std::move(user));
}

boost::asio::awaitable<util::Error> UserStore::Set(const http::Context& ctx, const User& user) {
  if (user.ID == 0)
    co_return util::Error::New("user ID is required");
  if (!rdb_)
    co_return ErrCacheDisabled();
  std::vector<std::string> args{"SETEX", userKey(user.ID), std::to_string(kUserExpTime.count()),
                                encodeUser(user)};
  util::Result<RedisReply> reply = co_await rdb_->run(std::move(args), ctx.deadline());
  co_return reply ? util::Error() : reply.error();
}

boost::asio::awaitable<util::Error> UserStore::Delete(const http::Context& ctx,
                                                      std::int64_t userID) {
  if (!rdb_)
    co_return ErrCacheDisabled();
  std::vector<std::string> args{"DEL", userKey(userID)};
  util::Result<RedisReply> reply = co_await rdb_->run(std::move(args), ctx.deadline());
  co_return reply ? util::Error() : reply.error();
}

Storage NewRedisStorage(std::shared_ptr<RedisClient> rdb) {
  return Storage{std::make_shared<UserStore>(std::move(rdb))};
}

}  // namespace quorvia::store::cache
