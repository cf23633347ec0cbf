#include "api/api.hpp"

namespace quorvia::api {
namespace {

constexpr std::string_view kSelectOne = "SELECT 1";

struct ReadyData {
  std::string_view status;
  static constexpr std::string_view recordName = "ready";
  static constexpr auto fields() {
    return std::tuple{util::field("Status", "status", &ReadyData::status)};
  }
};

util::Deadline checkDeadline() {
  return util::Clock::now() + kReadyTimeout;
}

// One dependency after the other, each with its own second, so a slow database does not make
// Redis look down; the answer names the database when it failed. Redis only makes the answer
// "degraded": the cache and the shared limiter go on without it, so the instance still serves.
boost::asio::awaitable<ReadinessAnswer> checkDependencies(const ReadinessChecks& readiness) {
  if (!readiness.database)
    co_return ReadinessAnswer{"database", util::Error::New("no database pool")};
  // Named arguments, not temporaries of the co_await expression (g++ 12 destroys some twice).
  db::Params noParams;
  const db::Reply selected =
      co_await readiness.database->query(checkDeadline(), kSelectOne, std::move(noParams));
  if (selected.error)
    co_return ReadinessAnswer{"database", selected.error};
  if (readiness.redis) {
    std::vector<std::string> ping = {"PING"};
    const auto ponged = co_await readiness.redis->run(std::move(ping), checkDeadline());
    if (!ponged)
      co_return ReadinessAnswer{{}, {}, true};
  }
  co_return ReadinessAnswer{};
}

}  // namespace

boost::asio::awaitable<void> api::readyHandler(http::Request& r, http::Response& w) {
  // A named check, not a temporary of the co_await expression (g++ 12 destroys some twice).
  SharedReadinessCheck::Check check = [this] { return checkDependencies(readiness); };
  const ReadinessAnswer answer = co_await readinessAnswers->get(std::move(check));
  if (!answer.failed.empty()) {
    notReadyError(w, r, answer.failed, answer.error);
    co_return;
  }
  respond(w, r, 200, ReadyData{answer.degraded ? "degraded" : "ready"});
}

}  // namespace quorvia::api
