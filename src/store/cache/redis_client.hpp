#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/deadline.hpp"
#include "util/result.hpp"
#include "util/work_pool.hpp"

struct redisContext;

namespace quorvia::store::cache {

struct RedisOptions {
  std::string addr;      // host:port
  std::string password;  // empty: no AUTH
  std::int64_t db = 0;   // 0 (or less): no SELECT
  // Our own limits, so a Redis server that hangs cannot hold a request for long; a nearer
  // deadline of the caller wins.
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds commandTimeout{3000};
  // Connections kept open between commands; more may be open while many commands run at once.
  std::size_t maxIdle = 16;
};

// The successful reply to one command. A Redis error reply is an error, not a reply.
struct RedisReply {
  enum class Kind { nil, text, integer, array };
  Kind kind = Kind::nil;
  std::string text;  // bulk and status replies
  long long integer = 0;
};

// A Redis client shared by all requests. It holds a few hiredis connections (each used by one
// thread at a time) and opens them on demand, so making a client never contacts the server and
// a server that went away and came back is simply dialled again. A connection that failed is
// closed, never reused.
//
// Writing to a connection the server has closed raises SIGPIPE: the process must ignore it.
class RedisClient : public std::enable_shared_from_this<RedisClient> {
 public:
  RedisClient(RedisOptions options, util::WorkPool& blocking);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const RedisOptions& options() const { return options_; }

  // Sends one command (its arguments as binary-safe texts) and waits for the reply, giving up at
  // deadline with util::ErrDeadlineExceeded(). Blocks: call it on the blocking pool.
  util::Result<RedisReply> command(const std::vector<std::string>& args, util::Deadline deadline);

  // command() on the blocking pool; the caller resumes on its own executor.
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
  util::WorkPool& blocking_;
  std::mutex mutex_;
  std::vector<ContextPtr> idle_;  // guarded by mutex_
};

// The Redis client of start-up: no connection is made until the first command. Its commands run
// on blocking, which must outlive every command in flight.
std::shared_ptr<RedisClient> NewRedisClient(std::string addr, std::string password, std::int64_t db,
                                            util::WorkPool& blocking);

}  // namespace quorvia::store::cache
