#include "store/cache/redis_client.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <utility>

#include "store/cache/address.hpp"
#include "store/cache/async_connection.hpp"
#include "util/tcp_keepalive.hpp"

namespace quorvia::store::cache {
namespace {

namespace asio = boost::asio;

std::atomic<std::uint64_t> nextSerial{1};

// The asynchronous connections of one I/O context, one per client. It lives and ends with the
// context, so its connections never outlive the reactor that watches their sockets.
class ThreadConnections final : public asio::execution_context::service {
 public:
  using key_type = ThreadConnections;
  static inline asio::execution_context::id id;

  explicit ThreadConnections(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  std::shared_ptr<AsyncConnection>& of(std::uint64_t client) { return connections_[client]; }

 private:
  void shutdown() override {
    for (auto& [client, connection] : connections_) {
      if (connection)
        connection->close(util::Error::New("redis: the I/O context is shutting down"));
    }
    connections_.clear();
  }

  std::unordered_map<std::uint64_t, std::shared_ptr<AsyncConnection>> connections_;
};

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// The time a step may take: its own limit or what is left until the caller's deadline, whichever
// is shorter; nullopt once the deadline has passed.
std::optional<timeval> stepTimeout(std::chrono::milliseconds limit, util::Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(limit);
  if (deadline != util::kNoDeadline) {
    const auto untilDeadline =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - util::Clock::now());
    if (untilDeadline.count() <= 0)
      return std::nullopt;
    left = std::min(left, untilDeadline);
  }
  // A zero timeval would mean "no limit" to the socket layer.
  left = std::max(left, std::chrono::microseconds(1));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  return tv;
}

bool isTimeout(int savedErrno) {
  return savedErrno == EAGAIN || savedErrno == EWOULDBLOCK || savedErrno == ETIMEDOUT ||
         savedErrno == EINPROGRESS;
}

}  // namespace

// The outcome of one command on one connection.
struct RedisClient::Attempt {
  std::optional<util::Result<RedisReply>> result;
  // The connection broke the way a connection that sat idle while the server restarted breaks
  // (closed or reset); the command may be tried once more on a new connection.
  bool stale = false;
};

void RedisClient::ContextDeleter::operator()(redisContext* context) const {
  redisFree(context);
}

RedisClient::RedisClient(RedisOptions options)
    : options_(std::move(options)), serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

RedisClient::~RedisClient() = default;

util::Result<RedisClient::ContextPtr> RedisClient::dial(util::Deadline deadline) {
  auto where = splitHostPort(options_.addr);
  if (!where)
    return util::Error::wrap("redis: dial", where.error());
  const auto timeout = stepTimeout(options_.dialTimeout, deadline);
  if (!timeout)
    return util::ErrDeadlineExceeded();

  ContextPtr context(redisConnectWithTimeout(where->host.c_str(), where->port, *timeout));
  if (!context)
    return util::Error::New("redis: dial " + options_.addr + ": out of memory");
  if (context->err) {
    if (util::Clock::now() >= deadline)
      return util::ErrDeadlineExceeded();
    return util::Error::New("redis: dial " + options_.addr + ": " + context->errstr);
  }
  util::applyTcpKeepalive(context->fd);

  // A new connection first logs in and picks its database, like every connection of the pool.
  std::vector<std::vector<std::string>> setup;
  if (!options_.password.empty())
    setup.push_back({"AUTH", options_.password});
  if (options_.db > 0)
    setup.push_back({"SELECT", std::to_string(options_.db)});
  for (const auto& args : setup) {
    Attempt attempt = exchange(context, args, deadline);
    if (!attempt.result->ok())
      return attempt.result->error();
  }
  return context;
}

RedisClient::Attempt RedisClient::exchange(ContextPtr& context,
                                           const std::vector<std::string>& args,
                                           util::Deadline deadline) {
  Attempt attempt;
  const auto timeout = stepTimeout(options_.commandTimeout, deadline);
  if (!timeout) {
    attempt.result = util::ErrDeadlineExceeded();
    return attempt;
  }
  if (redisSetTimeout(context.get(), *timeout) != REDIS_OK) {
    attempt.result = util::Error::New("redis: " + options_.addr + ": " + context->errstr);
    context.reset();
    return attempt;
  }

  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  errno = 0;
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(context.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  const int savedErrno = errno;

  if (!reply) {
    const int kind = context->err;
    const std::string text = context->errstr;
    context.reset();  // whatever it was in the middle of is lost: never reuse it
    if (kind == REDIS_ERR_IO && isTimeout(savedErrno)) {
      attempt.result = util::Clock::now() >= deadline
                           ? util::ErrDeadlineExceeded()
                           : util::Error::New("redis: " + options_.addr + ": i/o timeout");
      return attempt;
    }
    attempt.stale = kind == REDIS_ERR_EOF ||
                    (kind == REDIS_ERR_IO && (savedErrno == ECONNRESET || savedErrno == EPIPE));
    attempt.result = util::Error::New("redis: " + options_.addr + ": " + text);
    return attempt;
  }

  attempt.result = fromHiredisReply(*reply);
  return attempt;
}

util::Result<RedisReply> RedisClient::command(const std::vector<std::string>& args,
                                              util::Deadline deadline) {
  if (args.empty())
    return util::Error::New("redis: empty command");
  if (util::Clock::now() >= deadline)
    return util::ErrDeadlineExceeded();

  ContextPtr context = takeIdle();
  const bool reused = context != nullptr;
  for (bool retried = false;; retried = true) {
    if (!context) {
      auto dialed = dial(deadline);
      if (!dialed)
        return dialed.error();
      context = std::move(dialed.value());
    }
    Attempt attempt = exchange(context, args, deadline);
    if (context)
      putIdle(std::move(context));
    // An idle connection found closed most likely outlived a restart of the server, and so did
    // the other idle ones: drop them and try once on a new connection. Every command this client
    // sends (GET, SETEX, DEL, INFO) may safely run twice.
    if (attempt.stale && reused && !retried) {
      dropIdle();
      continue;
    }
    return std::move(*attempt.result);
  }
}

boost::asio::awaitable<util::Result<RedisReply>> RedisClient::run(
    std::span<const std::string_view> args, util::Deadline deadline) {
  if (args.empty())
    co_return util::Error::New("redis: empty command");
  if (util::Clock::now() >= deadline)
    co_return util::ErrDeadlineExceeded();
  const auto executor = co_await asio::this_coro::executor;
  auto& connections =
      asio::use_service<ThreadConnections>(asio::query(executor, asio::execution::context));
  for (bool retried = false;; retried = true) {
    std::shared_ptr<AsyncConnection>& slot = connections.of(serial_);
    if (!slot || !slot->usable()) {
      auto fresh = std::make_shared<AsyncConnection>(executor, options_);
      if (util::Error err = fresh->start())
        co_return err;
      slot = std::move(fresh);
    }
    const std::shared_ptr<AsyncConnection> connection = slot;
    const bool reused = connection->answered();
    CommandOutcome outcome = co_await connection->exchange(args, deadline);
    // A connection that had answered before and is now found closed most likely outlived a
    // restart of the server: once more on a new one. Every command this client is given (GET,
    // SETEX, DEL, INFO, the limiter's script) may safely run twice.
    if (outcome.stale && reused && !retried)
      continue;
    co_return std::move(outcome.result);
  }
}

boost::asio::awaitable<util::Result<RedisReply>> RedisClient::run(std::vector<std::string> args,
                                                                  util::Deadline deadline) {
  std::vector<std::string_view> views(args.begin(), args.end());
  co_return co_await run(std::span<const std::string_view>(views), deadline);
}

RedisClient::ContextPtr RedisClient::takeIdle() {
  std::lock_guard lock(mutex_);
  if (idle_.empty())
    return nullptr;
  ContextPtr context = std::move(idle_.back());
  idle_.pop_back();
  return context;
}

void RedisClient::putIdle(ContextPtr context) {
  if (context->err)
    return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < options_.maxIdle)
    idle_.push_back(std::move(context));
}

void RedisClient::dropIdle() {
  std::vector<ContextPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
  }
}

std::shared_ptr<RedisClient> NewRedisClient(std::string addr, std::string password,
                                            std::int64_t db) {
  RedisOptions options;
  options.addr = std::move(addr);
  options.password = std::move(password);
  options.db = db;
  return std::make_shared<RedisClient>(std::move(options));
}

}  // namespace quorvia::store::cache
