#include "store/cache/async_connection.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "store/cache/address.hpp"
#include "util/tcp_keepalive.hpp"

namespace quorvia::store::cache {

namespace asio = boost::asio;
using Wait = asio::posix::descriptor_base::wait_type;

// One command waiting for its reply. hiredis and the waiting coroutine each hold it; the last of
// the two to let go frees it, so a caller that stopped waiting leaves nothing dangling.
struct AsyncConnection::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}

  asio::steady_timer wake;  // cancelled once the reply (or the loss of the connection) is in
  std::optional<util::Result<RedisReply>> result;
  bool stale = false;
  bool abandoned = false;  // the caller has stopped waiting
  int holders = 2;

  void release() {
    if (--holders == 0)
      delete this;
  }
};

namespace {

AsyncConnection* owner(const redisAsyncContext* ac) {
  return static_cast<AsyncConnection*>(ac->data);
}

// Most commands have a handful of arguments: those go to hiredis without a heap allocation.
constexpr std::size_t kInlineArgs = 8;

}  // namespace

AsyncConnection::AsyncConnection(asio::any_io_executor executor, const RedisOptions& options)
    : executor_(std::move(executor)),
      options_(options),
      socket_(executor_),
      dialTimer_(executor_) {}

AsyncConnection::~AsyncConnection() {
  close(util::Error::New("redis: " + options_.addr + ": connection closed"));
}

util::Error AsyncConnection::start() {
  auto where = splitHostPort(options_.addr);
  if (!where)
    return util::Error::wrap("redis: dial", where.error());
  const std::string dialing = "redis: dial " + options_.addr + ": ";
  ac_ = redisAsyncConnect(where->host.c_str(), where->port);
  if (!ac_)
    return util::Error::New(dialing + "out of memory");
  if (ac_->err) {
    util::Error err = util::Error::New(dialing + ac_->errstr);
    redisAsyncFree(ac_);
    ac_ = nullptr;
    return err;
  }
  ac_->data = this;
  ac_->ev.data = this;
  ac_->ev.addRead = [](void* self) { static_cast<AsyncConnection*>(self)->wantRead(); };
  ac_->ev.delRead = [](void* self) { static_cast<AsyncConnection*>(self)->reading_ = false; };
  ac_->ev.addWrite = [](void* self) { static_cast<AsyncConnection*>(self)->wantWrite(); };
  ac_->ev.delWrite = [](void* self) { static_cast<AsyncConnection*>(self)->writing_ = false; };
  ac_->ev.cleanup = [](void* self) { static_cast<AsyncConnection*>(self)->detach(); };
  redisAsyncSetConnectCallback(ac_, onConnect);

  // A server that vanishes from the network shows as a dead socket within seconds.
  util::applyTcpKeepalive(ac_->c.fd);
  // hiredis keeps the descriptor; the reactor only watches it.
  boost::system::error_code ec;
  socket_.assign(ac_->c.fd, ec);
  if (ec) {
    util::Error err = util::Error::New(dialing + ec.message());
    close(err);
    return err;
  }

  dialDeadline_ = util::Clock::now() + options_.dialTimeout;
  dialTimer_.expires_at(dialDeadline_);
  dialTimer_.async_wait([self = shared_from_this(), dialing](const boost::system::error_code& e) {
    if (!e && !self->connected_)
      self->close(util::Error::New(dialing + std::generic_category().message(ETIMEDOUT)));
  });

  // Every command of this connection waits behind the log-in and the choice of database.
  const std::string db = std::to_string(options_.db);
  if (!options_.password.empty()) {
    const std::string_view auth[] = {"AUTH", options_.password};
    if (util::Error err = queue(auth, onSetupReply, nullptr))
      return err;
  }
  if (options_.db > 0) {
    const std::string_view select[] = {"SELECT", db};
    if (util::Error err = queue(select, onSetupReply, nullptr))
      return err;
  }
  return {};
}

util::Error AsyncConnection::queue(std::span<const std::string_view> args,
                                   void (*callback)(redisAsyncContext*, void*, void*),
                                   void* privdata) {
  std::array<const char*, kInlineArgs> inlineArgv{};
  std::array<std::size_t, kInlineArgs> inlineLengths{};
  std::vector<const char*> heapArgv;
  std::vector<std::size_t> heapLengths;
  const char** argv = inlineArgv.data();
  std::size_t* lengths = inlineLengths.data();
  if (args.size() > kInlineArgs) {
    heapArgv.resize(args.size());
    heapLengths.resize(args.size());
    argv = heapArgv.data();
    lengths = heapLengths.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lengths[i] = args[i].size();
  }
  if (!usable()) {
    return closing_ ? closing_
                    : util::Error::New("redis: " + options_.addr + ": connection is closing");
  }
  inQueue_ = true;
  const int queued =
      redisAsyncCommandArgv(ac_, callback, privdata, static_cast<int>(args.size()), argv, lengths);
  inQueue_ = false;
  if (queued != REDIS_OK)
    return util::Error::New("redis: " + options_.addr + ": connection is closing");
  ++due_;
  armRead();
  if (writing_ && !writeArmed_) {
    // The only command in flight leaves at once, so the server works on it while this thread
    // goes on; commands that follow while replies are due leave together after this handler.
    if (connected_ && due_ == 1 && !inRead_ && !inWrite_) {
      onWritable({});
    } else {
      writeArmed_ = true;
      asio::post(executor_, [self = shared_from_this()] { self->writeWhenReady(); });
    }
  }
  return {};
}

asio::awaitable<CommandOutcome> AsyncConnection::exchange(std::span<const std::string_view> args,
                                                          util::Deadline deadline) {
  const auto self = shared_from_this();  // a close by another command must not free it under us
  auto* waiter = new Waiter(executor_);
  struct Hold {
    Waiter* waiter;
    ~Hold() {
      waiter->abandoned = true;
      waiter->release();
    }
  } hold{waiter};
  ++waiting_;
  if (util::Error err = queue(args, onReply, waiter)) {
    --waiting_;
    waiter->release();  // hiredis never took it
    co_return CommandOutcome{std::move(err)};
  }

  const auto sentAt = util::Clock::now();
  for (;;) {
    // The outcome may be in already: a write that failed at once loses the connection.
    if (waiter->result)
      co_return CommandOutcome{std::move(*waiter->result), waiter->stale};
    waiter->wake.expires_at(std::min(nextLook(sentAt), deadline));
    boost::system::error_code ec;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (waiter->result)
      continue;
    const auto now = util::Clock::now();
    if (now < deadline && (!connected_ || now < replyLimit(sentAt)))
      continue;  // still dialling (the dial limit ends that), or the limit moved on
    waiter->abandoned = true;
    --waiting_;
    if (now >= deadline) {
      // Nobody else waits for this connection: it is not kept watched for a reply that only
      // gets dropped.
      if (waiting_ == 0)
        close(util::Error::New("redis: " + options_.addr + ": abandoned at a deadline"));
      co_return CommandOutcome{util::ErrDeadlineExceeded()};
    }
    util::Error silent = util::Error::New("redis: " + options_.addr + ": i/o timeout");
    close(silent);
    co_return CommandOutcome{std::move(silent)};
  }
}

void AsyncConnection::close(util::Error why) {
  if (!ac_)
    return;
  if (!closing_)
    closing_ = std::move(why);
  // Inside one of its callbacks hiredis frees the context once the callback returns.
  redisAsyncFree(ac_);
}

util::Deadline AsyncConnection::replyLimit(util::Clock::time_point sentAt) const {
  // A command's time starts once the connection is up.
  return std::max(sentAt, connectedAt_) + options_.commandTimeout;
}

util::Deadline AsyncConnection::nextLook(util::Clock::time_point sentAt) const {
  // While the connection is being dialled, the dial limit holds the command; looking again
  // after a command's time finds the connection up (or closed) by then.
  return connected_ ? replyLimit(sentAt) : util::Clock::now() + options_.commandTimeout;
}

void AsyncConnection::onConnect(const redisAsyncContext* ac, int status) {
  AsyncConnection* self = owner(ac);
  if (status != REDIS_OK)
    return;  // the commands learn why through lostError
  self->connected_ = true;
  self->connectedAt_ = util::Clock::now();
  self->dialTimer_.cancel();
}

void AsyncConnection::onReply(redisAsyncContext* ac, void* reply, void* privdata) {
  AsyncConnection* self = owner(ac);
  auto* waiter = static_cast<Waiter*>(privdata);
  --self->due_;
  if (reply)
    self->answered_ = true;
  if (!waiter->abandoned) {
    --self->waiting_;
    if (reply) {
      waiter->result = fromHiredisReply(*static_cast<const redisReply*>(reply));
    } else {
      waiter->result = self->lostError(waiter->stale);
    }
    waiter->wake.cancel();
  }
  waiter->release();
}

void AsyncConnection::onSetupReply(redisAsyncContext* ac, void* reply, void*) {
  --owner(ac)->due_;
  const auto* r = static_cast<const redisReply*>(reply);
  if (!r || r->type != REDIS_REPLY_ERROR)
    return;
  // A refused log-in (or database) fails every command queued behind it with the server's text.
  owner(ac)->close(util::Error::New(std::string(r->str, r->len)));
}

util::Error AsyncConnection::lostError(bool& stale) const {
  stale = false;
  if (closing_)
    return closing_;
  const char* why = ac_ && ac_->errstr ? ac_->errstr : "connection lost";
  if (!connected_)
    return util::Error::New("redis: dial " + options_.addr + ": " + why);
  const int kind = ac_ ? ac_->err : 0;
  stale = kind == REDIS_ERR_EOF ||
          (kind == REDIS_ERR_IO && (why == std::generic_category().message(ECONNRESET) ||
                                    why == std::generic_category().message(EPIPE)));
  return util::Error::New("redis: " + options_.addr + ": " + why);
}

bool AsyncConnection::readyNow(short events) {
  pollfd fd{socket_.native_handle(), events, 0};
  return ::poll(&fd, 1, 0) > 0;
}

void AsyncConnection::wantRead() {
  reading_ = true;
  // Within a read, the wait is set up once its replies have been handed out.
  if (!inRead_)
    armRead();
}

void AsyncConnection::armRead() {
  if (readArmed_ || !ac_ || !reading_ || due_ == 0)
    return;
  readArmed_ = true;
  // The reactor reports changes only: what is there already (a read left more than hiredis took
  // at once) is taken without waiting.
  if (readyNow(POLLIN)) {
    asio::post(executor_, [self = shared_from_this()] { self->onReadable({}); });
    return;
  }
  socket_.async_wait(
      Wait::wait_read,
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onReadable(ec); });
}

void AsyncConnection::onReadable(const boost::system::error_code& ec) {
  readArmed_ = false;
  if (ec || !ac_ || !reading_)
    return;
  inRead_ = true;
  redisAsyncHandleRead(ac_);
  inRead_ = false;
  armRead();  // nothing happens once the context is gone or no reply is due
}

void AsyncConnection::wantWrite() {
  writing_ = true;
  if (writeArmed_ || inQueue_)
    return;  // queue() sees to a command's write
  writeArmed_ = true;
  // Asked again within a write, hiredis could not hand over everything: wait for room.
  if (inWrite_) {
    waitWritable();
    return;
  }
  // Written once the current handler is done, so commands sent together leave in one write.
  asio::post(executor_, [self = shared_from_this()] { self->writeWhenReady(); });
}

void AsyncConnection::writeWhenReady() {
  if (!ac_ || !writing_) {
    writeArmed_ = false;
    return;
  }
  // Once connected, the socket nearly always takes the bytes; before, not until it is writable,
  // which hiredis takes as a finished connect.
  if (connected_ || readyNow(POLLOUT)) {
    onWritable({});
    return;
  }
  waitWritable();
}

void AsyncConnection::waitWritable() {
  if (readyNow(POLLOUT)) {
    asio::post(executor_, [self = shared_from_this()] { self->onWritable({}); });
    return;
  }
  socket_.async_wait(
      Wait::wait_write,
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onWritable(ec); });
}

void AsyncConnection::onWritable(const boost::system::error_code& ec) {
  writeArmed_ = false;
  if (ec || !ac_ || !writing_)
    return;
  inWrite_ = true;
  redisAsyncHandleWrite(ac_);
  inWrite_ = false;
}

void AsyncConnection::detach() {
  // hiredis is freeing the context and closes the descriptor itself.
  ac_ = nullptr;
  reading_ = false;
  writing_ = false;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  if (socket_.is_open())
    static_cast<void>(socket_.release());
  dialTimer_.cancel();
}

}  // namespace quorvia::store::cache
