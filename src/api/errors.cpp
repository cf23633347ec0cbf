#include "store/errors.hpp"

#include <optional>

#include "api/api.hpp"
#include "api/loggable_target.hpp"
#include "db/connect_gate.hpp"
#include "log/repeat_fold.hpp"
#include "util/echo.hpp"

// The one reply per kind of failure, from the table of kinds below. Each writes its log line,
// then its reply; only badRequestError shows the error's own text, the others keep it for the
// log.

namespace quorvia::api {
namespace {

// The request's path as its log line shows it: without the secret of a token route, and cut to
// the bound of repeated client text.
std::string loggedPath(const http::Request& r) {
  std::string scratch;
  return util::echoed(loggableTarget(r.path(), scratch));
}

// While the database cannot be reached, every request that needs it fails alike: the lines of
// such failures are folded, per reply, into one a second with the count of requests it stands
// for. nullopt for any other error, whose line is written as always; 0 for no line now.
std::optional<std::uint64_t> foldedUnreachable(const util::Error& err, log::RepeatFold& fold) {
  if (!is(err, db::ErrDatabaseUnreachable()))
    return std::nullopt;
  return fold.add(log::RepeatFold::Clock::now());
}

// One kind of error reply: its status, the text the client sees (none: the error's own), the
// log line's message and level, and a header that goes with it.
struct ErrorKind {
  unsigned status;
  std::optional<std::string> publicText;
  std::string_view logMessage;
  log::Level level;
  // The lines of an unreachable database folded per kind; null: each failure gets its line.
  log::RepeatFold* unreachableFold = nullptr;
  std::string_view header = {};
  std::string_view headerValue = {};
  // Every line of the kind folded, not only an unreachable database's: a refusal that a flood
  // meets thousands of times a second would otherwise cost a line each.
  bool foldEvery = false;
};

log::RepeatFold internalUnreachable;
log::RepeatFold unauthorizedUnreachable;
log::RepeatFold busyRefusals;

const ErrorKind kInternal{500, "internal server error", "internal server error", log::Level::error,
                          &internalUnreachable};
const ErrorKind kBadRequest{400, std::nullopt, "bad request", log::Level::warn};
const ErrorKind kNotFound{404, "resource not found", "not found", log::Level::warn};
const ErrorKind kConflict{409, "resource conflict", "conflict", log::Level::error};
const ErrorKind kUnauthorized{401, "unauthorized", "unauthorized", log::Level::warn,
                              &unauthorizedUnreachable};
const ErrorKind kUnauthorizedBasic{401,
                                   "basic unauthorized",
                                   "unauthorized",
                                   log::Level::warn,
                                   nullptr,
                                   "WWW-Authenticate",
                                   R"(Basic realm="restricted", charset="UTF-8")"};
const ErrorKind kForbidden{403, "forbidden", "forbidden", log::Level::warn};
const ErrorKind kServiceUnavailable{
    503,
    "service unavailable, retry after " + std::string(kBusyRetryAfter),
    "service unavailable",
    log::Level::warn,
    &busyRefusals,
    "Retry-After",
    kBusyRetryAfter,
    true};

// Writes kind's log line for err (or none, while its fold holds the line back), then its reply.
void reply(const log::Logger& logger, const ErrorKind& kind, http::Response& w,
           const http::Request& r, const util::Error& err) {
  std::optional<std::uint64_t> folded;
  if (kind.unreachableFold && kind.foldEvery)
    folded = kind.unreachableFold->add(log::RepeatFold::Clock::now());
  else if (kind.unreachableFold)
    folded = foldedUnreachable(err, *kind.unreachableFold);
  if (!folded) {
    logger.write(kind.level, kind.logMessage,
                 {{"method", r.method()}, {"path", loggedPath(r)}, {"error", err.text()}});
  } else if (*folded > 0) {
    logger.write(kind.level, kind.logMessage,
                 {{"method", r.method()},
                  {"path", loggedPath(r)},
                  {"error", err.text()},
                  {"count", *folded}});
  }
  if (!kind.header.empty())
    w.setHeader(kind.header, kind.headerValue);
  errorJSON(w, kind.status, kind.publicText ? *kind.publicText : err.text());
}

}  // namespace

void api::internalServerError(http::Response& w, const http::Request& r,
                              const util::Error& err) const {
  reply(logger, kInternal, w, r, err);
}

void api::badRequestError(http::Response& w, const http::Request& r, const util::Error& err) const {
  reply(logger, kBadRequest, w, r, err);
}

void api::notFoundError(http::Response& w, const http::Request& r, const util::Error& err) const {
  reply(logger, kNotFound, w, r, err);
}

void api::conflictError(http::Response& w, const http::Request& r, const util::Error& err) const {
  reply(logger, kConflict, w, r, err);
}

void api::unauthorizedError(http::Response& w, const http::Request& r,
                            const util::Error& err) const {
  reply(logger, kUnauthorized, w, r, err);
}

void api::unauthorizedBasicError(http::Response& w, const http::Request& r,
                                 const util::Error& err) const {
  reply(logger, kUnauthorizedBasic, w, r, err);
}

void api::forbiddenError(http::Response& w, const http::Request& r, const util::Error& err) const {
  reply(logger, kForbidden, w, r, err);
}

void api::serviceUnavailableError(http::Response& w, const http::Request& r,
                                  const util::Error& err) const {
  reply(logger, kServiceUnavailable, w, r, err);
}

void api::rateLimitExceededError(http::Response& w, const http::Request& r,
                                 std::string_view retryAfter) const {
  logger.warn("rate limit exceeded", {{"method", r.method()}, {"path", loggedPath(r)}});
  // The caller's text goes unchanged into both the header and the message, so the two agree. There
  // is no underlying error, hence no "error" member in the log line.
  w.setHeader("Retry-After", retryAfter);
  errorJSON(w, 429, "too many requests, retry after " + std::string(retryAfter));
}

void api::notReadyError(http::Response& w, const http::Request& r, std::string_view dependency,
                        const util::Error& err) const {
  logger.warn("not ready", {{"method", r.method()},
                            {"path", loggedPath(r)},
                            {"dependency", dependency},
                            {"error", err.text()}});
  // The client learns which dependency is not ready, but the reason stays in the log.
  errorJSON(w, 503, std::string(dependency) + " is not ready");
}

void api::answerStoreError(http::Response& w, const http::Request& r, const util::Error& err,
                           ErrorReply onNotFound) const {
  // onNotFound is a pointer to one of the reply methods above. updatePostHandler passes
  // conflictError, so a row that is gone becomes 409 instead of 404. Any other store error becomes
  // 500.
  if (is(err, store::ErrNotFound()))
    (this->*onNotFound)(w, r, err);
  else
    internalServerError(w, r, err);
}

}  // namespace quorvia::api
