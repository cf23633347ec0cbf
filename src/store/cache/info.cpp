/*
 * Asks Redis for its keyspace statistics, either from a coroutine or blocking the thread. Both
 * forms test for a null client first and pass the result through one helper, so failures come back
 * as text.
 */
#include "store/cache/info.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quorvia::store::cache {
namespace {

constexpr std::string_view kDisabled = "redis cache disabled";

std::string replyText(const util::Result<RedisReply>& reply) {
  if (!reply)
    return "redis error: " + reply.error().text();
  // A nil, integer or array reply gives an empty string, since fromHiredisReply fills text only
  // for string and status replies.
  return reply->text;
}

}  // namespace

boost::asio::awaitable<std::string> infoKeyspace(std::shared_ptr<RedisClient> rdb) {
  if (!rdb)
    co_return std::string(kDisabled);
  std::vector<std::string> args{"INFO", "keyspace"};
  const util::Result<RedisReply> reply = co_await rdb->run(std::move(args), util::kNoDeadline);
  co_return replyText(reply);
}

std::string infoKeyspaceBlocking(const std::shared_ptr<RedisClient>& rdb) {
  if (!rdb)
    return std::string(kDisabled);
  return replyText(rdb->command({"INFO", "keyspace"}, util::kNoDeadline));
}

}  // namespace quorvia::store::cache
