#include "db/connection.hpp"

#include <poll.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "db/cancel.hpp"
#include "util/tcp_keepalive.hpp"

namespace quorvia::db {
namespace {

enum class Ready { yes, timedOut, failed };

// Waits until the connection's socket is ready for events, or the deadline passes.
Ready waitSocket(PGconn* conn, short events, util::Deadline deadline) {
  pollfd fd{PQsocket(conn), events, 0};
  if (fd.fd < 0)
    return Ready::failed;
  for (;;) {
    const int ready = ::poll(&fd, 1, util::pollTimeoutMs(deadline));
    if (ready > 0)
      return Ready::yes;
    if (ready == 0) {
      if (util::Clock::now() >= deadline)
        return Ready::timedOut;
      continue;
    }
    if (errno != EINTR)
      return Ready::failed;
  }
}

// libpq's multi-line messages on one line: each run of white space that holds a line break
// becomes one space, and the ends are trimmed.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      std::size_t end = pos;
      bool lineBreak = false;
      while (end < text.size() &&
             (text[end] == '\n' || text[end] == '\r' || text[end] == '\t' || text[end] == ' ')) {
        lineBreak = lineBreak || text[end] == '\n' || text[end] == '\r';
        ++end;
      }
      if (!out.empty() && end < text.size())
        out.append(lineBreak ? std::string_view(" ") : text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    out += c;
    ++pos;
  }
  return out;
}

// The outcome of one result, which it takes ownership of.
Reply fromResult(PGresult* result) {
  Reply reply;
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    reply.rows = Rows(result);
    return reply;
  }
  if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
    std::string text;
    if (state && severity && primary) {
      text = std::string(severity) + ": " + primary + " (SQLSTATE " + state + ")";
    } else {
      text = oneLine(PQresultErrorMessage(result));
    }
    reply.error = util::Error::New(text.empty() ? "statement failed" : text);
    reply.sqlState = state ? state : "";
    reply.constraint = constraint ? constraint : "";
  } else {
    reply.error = util::Error::New(std::string("unexpected result status ") + PQresStatus(status));
  }
  PQclear(result);
  return reply;
}

void ignoreNotice(void*, const char*) {}

std::string quotedIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

const util::Error& ErrConnectionClosed() {
  static const util::Error error = util::Error::New("database connection is closed");
  return error;
}

// A statement's parameters as libpq takes them; inline for the few of the stores' statements,
// so that a statement allocates nothing for them.
struct WireParams {
  static constexpr std::size_t kInline = 8;
  boost::container::small_vector<const char*, kInline> values;
  boost::container::small_vector<int, kInline> lengths;
  boost::container::small_vector<int, kInline> formats;

  int count() const { return static_cast<int>(values.size()); }
};

// params for libpq; fails, as PostgreSQL would, on a text parameter holding a NUL byte (its
// texts cannot, and libpq would cut the value there).
util::Error toWire(const Params& params, WireParams& wire) {
  wire.values.reserve(params.size());
  wire.lengths.reserve(params.size());
  wire.formats.reserve(params.size());
  for (const Param& param : params) {
    if (param.value && !param.binary && param.value->find('\0') != std::string::npos)
      return util::Error::New("invalid byte sequence for encoding \"UTF8\": 0x00");
    wire.values.push_back(param.value ? param.value->c_str() : nullptr);
    wire.lengths.push_back(param.value ? static_cast<int>(param.value->size()) : 0);
    wire.formats.push_back(param.binary ? 1 : 0);
  }
  return {};
}

// What a blocking round trip polls for while it sends (write) or waits for results: while
// sending, input too, which libpq must read for the server to take more.
short pollEvents(bool write) {
  return static_cast<short>(write ? POLLIN | POLLOUT : POLLIN);
}

// Sends sql as a text with its parameters, parsed and planned for this run alone.
auto sendText(Connection& connection, const std::string& sql, const WireParams& wire) {
  return [&connection, &sql, &wire] {
    return PQsendQueryParams(connection.native(), sql.c_str(), wire.count(), nullptr,
                             wire.values.data(), wire.lengths.data(), wire.formats.data(), 0);
  };
}

// Sends the preparation of sql under name (the unnamed statement for an empty name).
auto sendPrepare(Connection& connection, const std::string& name, const std::string& sql) {
  return [&connection, &name, &sql] {
    return PQsendPrepare(connection.native(), name.c_str(), sql.c_str(), 0, nullptr);
  };
}

}  // namespace

std::string errorText(const PGconn* conn) {
  std::string text = conn ? oneLine(PQerrorMessage(conn)) : "out of memory";
  return text.empty() ? "database connection failed" : text;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The socket leaves its reactor before the connection that owns it closes.
    home_ = std::move(other.home_);
    conn_ = std::move(other.conn_);
    broken_ = other.broken_;
    textStatements_ = std::move(other.textStatements_);
    preparedSoFar_ = other.preparedSoFar_;
    mode_ = other.mode_;
  }
  return *this;
}

util::Error Connection::lastError() const {
  return util::Error::New(errorText(conn_.get()));
}

util::Result<Connection> Connection::open(const std::string& conninfo, util::Deadline deadline) {
  // A server that vanishes from the network shows as a dead connection within about 10 s
  // (util/tcp_keepalive.hpp). These come before the expanded conninfo, whose own values win.
  const std::string idle = std::to_string(util::kKeepaliveIdle.count());
  const std::string interval = std::to_string(util::kKeepaliveInterval.count());
  const std::string count = std::to_string(util::kKeepaliveCount);
  const std::string userTimeout = std::to_string(util::kTcpUserTimeout.count());
  const char* const keywords[] = {"keepalives",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "tcp_user_timeout",
                                  "dbname",
                                  nullptr};
  const char* const values[] = {"1",           idle.c_str(),        interval.c_str(),
                                count.c_str(), userTimeout.c_str(), conninfo.c_str(),
                                nullptr};
  Connection connection(PQconnectStartParams(keywords, values, 1));
  PGconn* conn = connection.native();
  if (!conn)
    return util::Error::New("out of memory");
  if (PQstatus(conn) == CONNECTION_BAD)
    return connection.lastError();
  // The server's notices (and a termination notice that arrives while idle) are not ours to
  // print.
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  // The non-blocking handshake of libpq: poll until it reports success or failure.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK)
      break;
    if (state == PGRES_POLLING_FAILED)
      return connection.lastError();
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    const Ready ready = waitSocket(conn, events, deadline);
    if (ready == Ready::timedOut)
      return util::ErrDeadlineExceeded();
    if (ready == Ready::failed)
      return util::Error::New(std::string("waiting for the database: ") +
                              std::generic_category().message(errno));
    state = PQconnectPoll(conn);
  }
  if (PQsetnonblocking(conn, 1) != 0)
    return connection.lastError();
  // Timestamps are read in ISO style and texts as UTF-8; the time zone stays the server's.
  const char* dateStyle = PQparameterStatus(conn, "DateStyle");
  if (!dateStyle || std::string_view(dateStyle).substr(0, 3) != "ISO") {
    if (auto error = connection.exec("SET DateStyle TO ISO", {}, deadline).error)
      return error;
  }
  const char* encoding = PQparameterStatus(conn, "client_encoding");
  if (!encoding || std::string_view(encoding) != "UTF8") {
    if (auto error = connection.exec("SET client_encoding TO 'UTF8'", {}, deadline).error)
      return error;
  }
  return connection;
}

util::Error Connection::ping(util::Deadline deadline) {
  return exec("SELECT 1", {}, deadline).error;
}

util::Error Connection::waitIdle(util::Deadline deadline) {
  PGconn* conn = native();
  while (PQisBusy(conn)) {
    const Ready ready = waitSocket(conn, POLLIN, deadline);
    if (ready == Ready::timedOut)
      return util::ErrDeadlineExceeded();
    if (ready == Ready::failed || PQconsumeInput(conn) == 0)
      return lastError();
  }
  return {};
}

void Connection::cancelAndDrain() {
  PGconn* conn = native();
  const util::Deadline grace = util::Clock::now() + kCancelGrace;
  // As on an I/O thread: a shutdown must not wait on a cancel that a silent server never takes.
  const auto cancel = CancelRequest::start(conn);
  const util::Deadline sendGrace = util::Clock::now() + kCancelSendGrace;
  while (cancel->state() == CancelRequest::State::pending && util::Clock::now() < sendGrace)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (cancel->state() != CancelRequest::State::sent) {
    broken_ = true;
    return;
  }
  // The server answers the cancelled statement with an error; read up to the end of it, so
  // that the next statement does not meet a stale result.
  for (;;) {
    if (waitIdle(grace)) {
      broken_ = true;
      return;
    }
    PGresult* result = PQgetResult(conn);
    if (!result)
      return;
    PQclear(result);
  }
}

template <class Send>
util::Error Connection::beginRoundTrip(Send& send, util::Deadline deadline) {
  if (!healthy())
    return ErrConnectionClosed();
  if (util::Clock::now() >= deadline)
    return util::ErrDeadlineExceeded();
  if (send() == 0) {
    broken_ = true;
    return lastError();
  }
  return {};
}

// One statement's exchange with the server after its send: the reply from its results so far
// (the first result, or the first error among them), and what ended it early.
struct Connection::Exchange {
  Reply reply;
  bool anyResult = false;
  bool flushed = false;  // all of the statement has left libpq
  util::Error failed;    // the exchange ended early, and why
  bool cancel = false;   // at the deadline, while the server worked on it: cancel and drain it

  void add(PGresult* result) {
    Reply next = fromResult(result);
    if (!anyResult || (next.error && !reply.error))
      reply = std::move(next);
    anyResult = true;
  }
};

Connection::Await Connection::advance(Exchange& exchange) {
  if (exchange.failed)
    return Await::nothing;
  PGconn* conn = native();
  if (!exchange.flushed) {
    const int pending = PQflush(conn);
    if (pending > 0)
      return Await::write;
    if (pending < 0) {
      broken_ = true;
      exchange.failed = lastError();
      return Await::nothing;
    }
    exchange.flushed = true;
  }
  while (!PQisBusy(conn)) {
    PGresult* result = PQgetResult(conn);
    if (!result)
      return Await::nothing;
    exchange.add(result);
  }
  return Await::read;
}

void Connection::resume(Exchange& exchange, Await waited, util::Error waitError) {
  if (!waitError && PQconsumeInput(native()) == 0)
    waitError = lastError();
  if (!waitError)
    return;
  if (waited == Await::read && is(waitError, util::ErrDeadlineExceeded())) {
    exchange.cancel = true;
  } else {
    // While sending, some of the message may still be unsent: the protocol state is unknown.
    broken_ = true;
  }
  exchange.failed = std::move(waitError);
}

Reply Connection::endExchange(Exchange& exchange) {
  if (exchange.failed)
    return Reply::failed(exchange.failed);
  if (!exchange.anyResult) {
    broken_ = true;
    return Reply::failed(lastError());
  }
  // A server that refuses writes as read-only (a primary set read-only for a switchover, or
  // back as a standby) would refuse them on this connection for good; a new one may reach the
  // server that took over.
  if (PQstatus(native()) != CONNECTION_OK || exchange.reply.sqlState == kReadOnlySqlTransaction)
    broken_ = true;
  return std::move(exchange.reply);
}

template <class Send>
Reply Connection::roundTrip(Send send, util::Deadline deadline) {
  if (util::Error error = beginRoundTrip(send, deadline))
    return Reply::failed(error);
  const auto waitFor = [&](Await next) -> util::Error {
    const Ready ready = waitSocket(native(), pollEvents(next == Await::write), deadline);
    if (ready == Ready::timedOut)
      return util::ErrDeadlineExceeded();
    return ready == Ready::failed ? lastError() : util::Error();
  };
  Exchange exchange;
  for (Await next; (next = advance(exchange)) != Await::nothing;)
    resume(exchange, next, waitFor(next));
  if (exchange.cancel)
    cancelAndDrain();
  return endExchange(exchange);
}

namespace {

// What the deadline timer of one statement may touch: the socket while the statement runs
// (null after it), and whether the deadline passed.
struct DeadlineState {
  boost::asio::posix::stream_descriptor* socket = nullptr;
  bool passed = false;
};

}  // namespace

boost::asio::awaitable<void> Connection::cancelAndDrainAsync() {
  namespace asio = boost::asio;
  // The reply goes out at the deadline, give or take this grace: the cancel is sent from a
  // thread of its own, and only a connection that then drains in time is kept.
  const util::Deadline grace = util::Clock::now() + kCancelGrace;
  const auto cancel = CancelRequest::start(native());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto pause = [&timer]() -> asio::awaitable<void> {
    // A statement past its deadline is rare: looking every millisecond costs nothing that counts,
    // and nothing needs waking from another thread.
    timer.expires_after(std::chrono::milliseconds(1));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  // A reachable server takes the cancel request in milliseconds; one that has not in half a
  // second is not heard, so the reply need not wait for it any longer.
  const util::Deadline sendGrace = util::Clock::now() + kCancelSendGrace;
  while (cancel->state() == CancelRequest::State::pending && util::Clock::now() < sendGrace)
    co_await pause();
  if (cancel->state() != CancelRequest::State::sent) {
    broken_ = true;  // a silent server, say: the statement may still be running
    co_return;
  }
  // The server answers the cancelled statement with an error; read up to the end of it, so
  // that the next statement does not meet a stale result.
  PGconn* conn = native();
  for (;;) {
    while (PQisBusy(conn)) {
      if (util::Clock::now() >= grace) {
        broken_ = true;
        co_return;
      }
      pollfd fd{PQsocket(conn), POLLIN, 0};
      if (::poll(&fd, 1, 0) == 0) {
        co_await pause();
        continue;
      }
      if (PQconsumeInput(conn) == 0) {
        broken_ = true;
        co_return;
      }
    }
    PGresult* result = PQgetResult(conn);
    if (!result)
      co_return;
    PQclear(result);
  }
}

template <class Send>
boost::asio::awaitable<Reply> Connection::roundTripAsync(Send send, util::Deadline deadline,
                                                         util::WorkPool& /*blocking*/) {
  namespace asio = boost::asio;
  using Wait = asio::posix::descriptor_base::wait_type;
  if (!healthy())
    co_return Reply::failed(ErrConnectionClosed());
  // The socket, as this thread's reactor sees it: registered there at its first statement on
  // this thread, and kept so for the next.
  const auto executor = co_await asio::this_coro::executor;
  if (!home_)
    home_ = std::make_unique<SocketHome>(PQsocket(native()));
  boost::system::error_code registered;
  asio::posix::stream_descriptor* const socket = home_->on(executor, registered);
  if (!socket)
    co_return Reply::failed(util::Error::New("waiting for the database: " + registered.message()));
  if (util::Error error = beginRoundTrip(send, deadline))
    co_return Reply::failed(error);
  PGconn* conn = native();
  asio::steady_timer timer(executor);
  const auto state = std::make_shared<DeadlineState>();
  state->socket = socket;
  if (deadline != util::kNoDeadline) {
    timer.expires_at(deadline);
    timer.async_wait([state](const boost::system::error_code& ec) {
      if (!ec && state->socket) {
        state->passed = true;
        boost::system::error_code ignored;
        state->socket->cancel(ignored);
      }
    });
  }
  struct Finish {
    DeadlineState& state;
    asio::steady_timer& timer;
    ~Finish() {
      state.socket = nullptr;
      timer.cancel();
    }
  } finish{*state, timer};

  // Waits until the socket is ready; why not, on a failure or at the deadline.
  bool firstRead = true;
  const auto ready = [&](Await next) -> asio::awaitable<util::Error> {
    const bool write = next == Await::write;
    // The reactor reports changes: what is there already is taken without waiting. The first
    // read wait needs no look: nothing yields between the statement's last bytes going out and
    // this wait, so the reply's arrival is a change the reactor reports to it, even when it came
    // first. Later ones follow a read that may have left bytes behind.
    const bool look = write || !firstRead;
    if (!write)
      firstRead = false;
    pollfd fd{PQsocket(conn), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    if (look && ::poll(&fd, 1, 0) > 0)
      co_return util::Error();
    boost::system::error_code ec;
    co_await socket->async_wait(write ? Wait::wait_write : Wait::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (state->passed)
      co_return util::ErrDeadlineExceeded();
    if (ec)
      co_return util::Error::New("waiting for the database: " + ec.message());
    co_return util::Error();
  };
  Exchange exchange;
  for (Await next; (next = advance(exchange)) != Await::nothing;)
    resume(exchange, next, co_await ready(next));
  if (exchange.cancel)
    co_await cancelAndDrainAsync();
  co_return endExchange(exchange);
}

boost::asio::awaitable<util::Result<const std::string*>> Connection::textStatement(
    const std::string& sql, util::Deadline deadline, util::WorkPool& blocking) {
  if (const std::string* known = knownStatement(sql); known || !mayPrepareMore())
    co_return known;
  std::string name = nextStatementName();
  const Reply reply = co_await roundTripAsync(sendPrepare(*this, name, sql), deadline, blocking);
  co_return keepPrepared(sql, std::move(name), reply.error);
}

const std::string* Connection::knownStatement(std::string_view sql) const {
  const auto known = textStatements_.find(sql);
  return known == textStatements_.end() ? nullptr : &known->second;
}

bool Connection::mayPrepareMore() const {
  return textStatements_.size() < kMaxTextStatements;
}

util::Result<const std::string*> Connection::keepPrepared(const std::string& sql, std::string name,
                                                          const util::Error& error) {
  if (error) {
    // Cut off by the deadline, the server may or may not have kept the statement.
    if (is(error, util::ErrDeadlineExceeded()))
      broken_ = true;
    return error;
  }
  ++preparedSoFar_;
  return &textStatements_.emplace(sql, std::move(name)).first->second;
}

std::string Connection::nextStatementName() const {
  return "quorvia_text_" + std::to_string(preparedSoFar_ + 1);
}

boost::asio::awaitable<Reply> Connection::execAsync(std::string_view text, const Params& params,
                                                    util::Deadline deadline,
                                                    util::WorkPool& blocking) {
  WireParams wire;
  if (util::Error error = toWire(params, wire))
    co_return Reply::failed(error);
  const int count = wire.count();
  // Texts with parameters are the stores' statements: each is parsed and planned once per
  // connection. Texts without (BEGIN, COMMIT) run as they are, and so does every text in
  // unnamed mode. A text prepared before (nearly every statement) is neither copied nor goes
  // through the preparing step.
  const bool prepares = count > 0 && mode_ == StatementMode::prepared;
  const std::string* name = prepares ? knownStatement(text) : nullptr;
  std::string sql;
  if (name == nullptr) {
    sql.assign(text);  // libpq takes the text with its terminating NUL
    if (prepares) {
      util::Result<const std::string*> prepared = co_await textStatement(sql, deadline, blocking);
      if (!prepared)
        co_return Reply::failed(prepared.error());
      name = *prepared;
    }
  }
  if (name != nullptr) {
    co_return co_await roundTripAsync(
        [&] {
          return PQsendQueryPrepared(native(), name->c_str(), count, wire.values.data(),
                                     wire.lengths.data(), wire.formats.data(), 0);
        },
        deadline, blocking);
  }
  co_return co_await roundTripAsync(sendText(*this, sql, wire), deadline, blocking);
}

util::Error Connection::prepare(std::string_view text, util::Deadline deadline) {
  const std::string sql(text);
  if (mode_ == StatementMode::unnamed) {
    const std::string unnamed;
    return roundTrip(sendPrepare(*this, unnamed, sql), deadline).error;
  }
  if (knownStatement(sql) || !mayPrepareMore())
    return {};
  std::string name = nextStatementName();
  const Reply reply = roundTrip(sendPrepare(*this, name, sql), deadline);
  const auto kept = keepPrepared(sql, std::move(name), reply.error);
  return kept ? util::Error() : kept.error();
}

Reply Connection::exec(std::string_view text, const Params& params, util::Deadline deadline) {
  WireParams wire;
  if (util::Error error = toWire(params, wire))
    return Reply::failed(error);
  const std::string sql(text);
  return roundTrip(sendText(*this, sql, wire), deadline);
}

util::Error Connection::forget(std::string_view text, util::Deadline deadline) {
  const auto known = textStatements_.find(text);
  if (known == textStatements_.end())
    return {};
  const std::string sql = "DEALLOCATE " + quotedIdentifier(known->second);
  Reply reply = exec(sql, {}, deadline);
  if (reply.error) {
    // What the server still holds is unknown now; the connection is not reused.
    broken_ = true;
    return reply.error;
  }
  textStatements_.erase(known);
  return {};
}

bool Connection::stillAlive() {
  // A terminated backend sends its last error and closes the socket; reading both shows the
  // connection as closed. Data keeps arriving only in odd cases, so a few rounds suffice.
  for (int round = 0; round < 4; ++round) {
    if (!healthy())
      return false;
    pollfd fd{PQsocket(native()), POLLIN, 0};
    const int ready = ::poll(&fd, 1, 0);
    if (ready == 0)
      return true;
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      broken_ = true;
      return false;
    }
    if (PQconsumeInput(native()) == 0) {
      broken_ = true;
      return false;
    }
    while (PGnotify* notice = PQnotifies(native()))
      PQfreemem(notice);
  }
  return healthy();
}

}  // namespace quorvia::db
