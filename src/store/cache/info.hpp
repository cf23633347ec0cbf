#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "store/cache/redis_client.hpp"

namespace quorvia::store::cache {

// The text of the server's reply to INFO keyspace, for the metrics document. Never fails: with
// no client it gives "redis cache disabled", and when the command fails "redis error: " and the
// error's text.
boost::asio::awaitable<std::string> infoKeyspace(std::shared_ptr<RedisClient> rdb);

// The same, blocking the calling thread (for at most the client's dial and command limits).
std::string infoKeyspaceBlocking(const std::shared_ptr<RedisClient>& rdb);

}  // namespace quorvia::store::cache
