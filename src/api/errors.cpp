#include "store/errors.hpp"

#include <optional>

#include "api/api.hpp"
#include "api/loggable_target.hpp"
#include "db/connect_gate.hpp"
#include "log/repeat_fold.hpp"
#include "util/echo.hpp"

// The one reply per kind of failure. Each writes its log line, then its reply; only
// badRequestError shows the error's own text, the others keep it for the log.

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

}  // namespace

void api::internalServerError(http::Response& w, const http::Request& r,
                              const util::Error& err) const {
  static log::RepeatFold unreachable;
  if (const auto folded = foldedUnreachable(err, unreachable)) {
    if (*folded > 0)
      logger.error("internal server error", {{"method", r.method()},
                                             {"path", loggedPath(r)},
                                             {"error", err.text()},
                                             {"count", *folded}});
  } else {
    logger.error("internal server error",
                 {{"method", r.method()}, {"path", loggedPath(r)}, {"error", err.text()}});
  }
  errorJSON(w, 500, "internal server error");
}

void api::badRequestError(http::Response& w, const http::Request& r, const util::Error& err) const {
  logger.warn("bad request",
              {{"method", r.method()}, {"path", loggedPath(r)}, {"error", err.text()}});
  errorJSON(w, 400, err.text());
}

void api::notFoundError(http::Response& w, const http::Request& r, const util::Error& err) const {
  logger.warn("not found",
              {{"method", r.method()}, {"path", loggedPath(r)}, {"error", err.text()}});
  errorJSON(w, 404, "resource not found");
}

void api::conflictError(http::Response& w, const http::Request& r, const util::Error& err) const {
  logger.error("conflict",
               {{"method", r.method()}, {"path", loggedPath(r)}, {"error", err.text()}});
  errorJSON(w, 409, "resource conflict");
}

void api::unauthorizedError(http::Response& w, const http::Request& r,
                            const util::Error& err) const {
  static log::RepeatFold unreachable;
  if (const auto folded = foldedUnreachable(err, unreachable)) {
    if (*folded > 0)
      logger.warn("unauthorized", {{"method", r.method()},
                                   {"path", loggedPath(r)},
                                   {"error", err.text()},
                                   {"count", *folded}});
  } else {
    logger.warn("unauthorized",
                {{"method", r.method()}, {"path", loggedPath(r)}, {"error", err.text()}});
  }
  errorJSON(w, 401, "unauthorized");
}

void api::unauthorizedBasicError(http::Response& w, const http::Request& r,
                                 const util::Error& err) const {
  logger.warn("unauthorized",
              {{"method", r.method()}, {"path", loggedPath(r)}, {"error", err.text()}});
  w.setHeader("WWW-Authenticate", R"(Basic realm="restricted", charset="UTF-8")");
  errorJSON(w, 401, "basic unauthorized");
}

void api::forbiddenError(http::Response& w, const http::Request& r, const util::Error& err) const {
  logger.warn("forbidden",
              {{"method", r.method()}, {"path", loggedPath(r)}, {"error", err.text()}});
  errorJSON(w, 403, "forbidden");
}

void api::rateLimitExceededError(http::Response& w, const http::Request& r,
                                 std::string_view retryAfter) const {
  logger.warn("rate limit exceeded", {{"method", r.method()}, {"path", loggedPath(r)}});
  w.setHeader("Retry-After", retryAfter);
  errorJSON(w, 429, "too many requests, retry after " + std::string(retryAfter));
}

void api::notReadyError(http::Response& w, const http::Request& r, std::string_view dependency,
                        const util::Error& err) const {
  logger.warn("not ready", {{"method", r.method()},
                            {"path", loggedPath(r)},
                            {"dependency", dependency},
                            {"error", err.text()}});
  errorJSON(w, 503, std::string(dependency) + " is not ready");
}

void api::serviceUnavailableError(http::Response& w, const http::Request& r,
                                  const util::Error& err) const {
  logger.warn("service unavailable",
              {{"method", r.method()}, {"path", loggedPath(r)}, {"error", err.text()}});
  w.setHeader("Retry-After", kBusyRetryAfter);
  errorJSON(w, 503, "service unavailable, retry after " + std::string(kBusyRetryAfter));
}

void api::answerStoreError(http::Response& w, const http::Request& r, const util::Error& err,
                           ErrorReply onNotFound) const {
  if (is(err, store::ErrNotFound()))
    (this->*onNotFound)(w, r, err);
  else
    internalServerError(w, r, err);
}

}  // namespace quorvia::api
