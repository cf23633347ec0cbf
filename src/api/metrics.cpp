#include "http/metrics.hpp"
#include "api/api.hpp"
#include "api/version.hpp"
#include "util/json_writer.hpp"

namespace quorvia::api {
namespace {

// Until the cache is built there is no Redis client to ask.
constexpr std::string_view kRedisDisabled = "redis cache disabled";

// Pool statistics with the configured maximum only, for a process whose start-up registered
// none; members in name order.
struct placeholderPoolStats {
  std::int64_t idle = 0;
  std::int64_t inUse = 0;
  std::int64_t maxIdleClosed = 0;
  std::int64_t maxIdleTimeClosed = 0;
  std::int64_t maxLifetimeClosed = 0;
  std::int64_t maxOpenConnections = 0;
  std::int64_t openConnections = 0;
  std::int64_t waitCount = 0;
  std::int64_t waitDuration = 0;
  static constexpr std::string_view recordName = "DBStats";
  static constexpr auto fields() {
    using S = placeholderPoolStats;
    return std::tuple{
        util::field("Idle", "Idle", &S::idle),
        util::field("InUse", "InUse", &S::inUse),
        util::field("MaxIdleClosed", "MaxIdleClosed", &S::maxIdleClosed),
        util::field("MaxIdleTimeClosed", "MaxIdleTimeClosed", &S::maxIdleTimeClosed),
        util::field("MaxLifetimeClosed", "MaxLifetimeClosed", &S::maxLifetimeClosed),
        util::field("MaxOpenConnections", "MaxOpenConnections", &S::maxOpenConnections),
        util::field("OpenConnections", "OpenConnections", &S::openConnections),
        util::field("WaitCount", "WaitCount", &S::waitCount),
        util::field("WaitDuration", "WaitDuration", &S::waitDuration)};
  }
};

}  // namespace

boost::asio::awaitable<void> api::metricsHandler(http::Request& r, http::Response& w) {
  static const http::Handler document = http::metricsHandler();
  co_await document(r, w);
}

void api::registerMetrics(std::function<std::string()> databaseStats) {
  auto& metrics = http::processMetrics();
  metrics.publish("version", [] { return util::toJson(kVersion); });
  metrics.publish("threads", [] { return util::toJson(http::processThreadCount()); });
  metrics.publish("redis", [] { return util::toJson(kRedisDisabled); });
  if (!databaseStats) {
    databaseStats = [maxOpen = config.db.maxOpenConns] {
      return util::toJson(placeholderPoolStats{.maxOpenConnections = maxOpen});
    };
  }
  metrics.publish("database", std::move(databaseStats));
}

}  // namespace quorvia::api
