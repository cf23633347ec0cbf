/*
 * Serves the JSON metrics document and, in registerMetrics, fills the process-wide registry and
 * builds both metrics documents from their registries. The values are published as functions, and
 * an empty source is replaced by a default first. The handler only forwards to the stored
 * document, so registerMetrics has to run before requests arrive.
 */
#include "http/metrics.hpp"
#include "api/api.hpp"
#include "api/version.hpp"
#include "db/pool.hpp"
#include "http/prometheus.hpp"
#include "util/json_writer.hpp"

namespace quorvia::api {
namespace {

// The "redis" member when the cache is disabled.
constexpr std::string_view kRedisDisabled = "redis cache disabled";

}  // namespace

boost::asio::awaitable<void> api::metricsHandler(http::Request& r, http::Response& w) {
  co_await metricsDocument(r, w);
}

void api::registerMetrics(std::function<std::string()> databaseStats,
                          std::function<std::string()> redisInfo, util::WorkPool* renderOn) {
  auto& metrics = http::processMetrics();
  metrics.publish("version", [] { return util::toJson(kVersion); });
  metrics.publish("threads", [] { return util::toJson(http::processThreadCount()); });
  if (!redisInfo)
    redisInfo = [] { return std::string(kRedisDisabled); };
  metrics.publish("redis", [info = std::move(redisInfo)] { return util::toJson(info()); });
  if (!databaseStats) {
    databaseStats = [maxOpen = config.db.maxOpenConns] {
      db::PoolStats stats;
      stats.MaxOpenConnections = maxOpen;
      return util::toJson(stats);
    };
  }
  // Published as returned, so databaseStats must give finished JSON, whereas the text of redisInfo
  // is encoded above.
  metrics.publish("database", std::move(databaseStats));
  metricsDocument = http::metricsHandler(metrics, renderOn);
  prometheusDocument = http::prometheusHandler(http::prometheusMetrics(), renderOn);
}

}  // namespace quorvia::api
