#include <algorithm>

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

util::Deadline checkDeadline(const http::Request& r) {
  return std::min(r.context.deadline(), util::Clock::now() + kReadyTimeout);
}

}  // namespace

// One dependency after the other, each with its own second, so a slow database does not make
// Redis look down; the reply names the database when it failed. Redis only makes the reply
// "degraded": the cache and the shared limiter go on without it, so the instance still serves.
boost::asio::awaitable<void> api::readyHandler(http::Request& r, http::Response& w) {
  if (!readiness.database) {
    notReadyError(w, r, "database", util::Error::New("no database pool"));
    co_return;
  }
  // Named arguments, not temporaries of the co_await expression (g++ 12 destroys some twice).
  db::Params noParams;
  const db::Reply selected =
      co_await readiness.database->query(checkDeadline(r), kSelectOne, std::move(noParams));
  if (selected.error) {
    notReadyError(w, r, "database", selected.error);
    co_return;
  }
  if (readiness.redis) {
    std::vector<std::string> ping = {"PING"};
    const auto ponged = co_await readiness.redis->run(std::move(ping), checkDeadline(r));
    if (!ponged) {
      respond(w, r, 200, ReadyData{"degraded"});
      co_return;
    }
  }
  respond(w, r, 200, ReadyData{"ready"});
}

}  // namespace quorvia::api
