#include "db/connection.hpp"

#include <poll.h>

namespace quorvia::db {
namespace {

// Waits until the connection's socket is ready for events, or the deadline passes.
bool waitSocket(PGconn* conn, short events, util::Deadline deadline) {
  pollfd fd{PQsocket(conn), events, 0};
  for (;;) {
    const int ready = ::poll(&fd, 1, util::pollTimeoutMs(deadline));
    if (ready > 0)
      return true;
    if (ready == 0)
      return false;
    if (errno != EINTR)
      return false;
  }
}

}  // namespace

std::string errorText(const PGconn* conn) {
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

util::Error Connection::lastError() const {
  return util::Error::New(errorText(conn_.get()));
}

util::Result<Connection> Connection::open(const std::string& conninfo, util::Deadline deadline) {
  Connection connection(PQconnectStart(conninfo.c_str()));
  PGconn* conn = connection.native();
  if (!conn)
    return util::Error::New("out of memory");
  if (PQstatus(conn) == CONNECTION_BAD)
    return connection.lastError();
  // The non-blocking handshake of libpq: poll until it reports success or failure.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK)
      break;
    if (state == PGRES_POLLING_FAILED)
      return connection.lastError();
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!waitSocket(conn, events, deadline))
      return util::ErrDeadlineExceeded();
    state = PQconnectPoll(conn);
  }
  if (PQsetnonblocking(conn, 1) != 0)
    return connection.lastError();
  return connection;
}

util::Error Connection::awaitResult(util::Deadline deadline) {
  PGconn* conn = native();
  while (PQflush(conn) == 1) {
    if (!waitSocket(conn, POLLIN | POLLOUT, deadline))
      break;
    if (PQconsumeInput(conn) == 0)
      return lastError();
  }
  while (PQisBusy(conn)) {
    if (!waitSocket(conn, POLLIN, deadline)) {
      // Past the deadline: ask the server to stop, then drain so the connection stays usable.
      if (PGcancel* cancel = PQgetCancel(conn)) {
        char buffer[256];
        PQcancel(cancel, buffer, sizeof buffer);
        PQfreeCancel(cancel);
      }
      while (PGresult* result = PQgetResult(conn))
        PQclear(result);
      return util::ErrDeadlineExceeded();
    }
    if (PQconsumeInput(conn) == 0)
      return lastError();
  }
  return {};
}

util::Error Connection::ping(util::Deadline deadline) {
  PGconn* conn = native();
  if (PQsendQuery(conn, "SELECT 1") == 0)
    return lastError();
  if (auto error = awaitResult(deadline))
    return error;
  util::Error failure;
  while (PGresult* result = PQgetResult(conn)) {
    if (PQresultStatus(result) != PGRES_TUPLES_OK && !failure) {
      std::string text = PQresultErrorMessage(result);
      while (!text.empty() && text.back() == '\n')
        text.pop_back();
      failure = util::Error::New(text);
    }
    PQclear(result);
  }
  return failure;
}

}  // namespace quorvia::db
