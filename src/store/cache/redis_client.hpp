#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/cache/redis_options.hpp"
#include "store/cache/redis_reply.hpp"
#include "util/deadline.hpp"
#include "util/result.hpp"

struct redisContext;

namespace quorvia::store::cache {

// A Redis client shared by all requests. Requests run their commands through run(), on their
// own I/O thread: each I/O context gets one asynchronous connection per client, opened at its
// first command, and the commands of all the requests on that thread share it. command() is
// the blocking form, for the few callers off the I/O threads (the metrics' INFO): it keeps a
// few hiredis connections of its own, each used by one thread at a time. Making a client never
// contacts the server, a server that went away and came back is simply dialled again, and a
// connection that failed is closed, never reused.
//
// Writing to a connection the server has closed raises SIGPIPE: the process must ignore it.
class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const RedisOptions& options() const { return options_; }

  // Sends one command (its arguments as binary-safe texts) and waits for the reply, giving up at
  // deadline with util::ErrDeadlineExceeded(). Blocks the calling thread.
  util::Result<RedisReply> command(const std::vector<std::string>& args, util::Deadline deadline);

  // Sends one command on the connection of the caller's I/O context, whose thread must be the
  // only one that runs it, and waits through that context's reactor. A command that meets its
  // connection closed by the server (say, after a restart) is sent once more on a new one.
  boost::asio::awaitable<util::Result<RedisReply>> run(std::span<const std::string_view> args,
                                                       util::Deadline deadline);
  boost::asio::awaitable<util::Result<RedisReply>> run(std::vector<std::string> args,
                                                       util::Deadline deadline);

 private:
  struct ContextDeleter {
    void operator()(redisContext* context) const;
  };
  using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;
  struct Attempt;

  util::Result<ContextPtr> dial(util::Deadline deadline);
  Attempt exchange(ContextPtr& context, const std::vector<std::string>& args,
                   util::Deadline deadline);
  ContextPtr takeIdle();
  void putIdle(ContextPtr context);
  void dropIdle();

  RedisOptions options_;
  // Names this client's connections in each I/O context (addresses may be reused).
  const std::uint64_t serial_;
  std::mutex mutex_;
  std::vector<ContextPtr> idle_;  // guarded by mutex_: the blocking connections
};

// The Redis client of start-up: no connection is made until the first command.
std::shared_ptr<RedisClient> NewRedisClient(std::string addr, std::string password,
                                            std::int64_t db);

}  // namespace quorvia::store::cache
