/*
 * Answers metrics scrapes through a document handler and feeds the database pool's figures into a
 * metric registry. Registration hands over readers rather than values: a reader asks the given
 * stats function for a fresh PoolStats and returns one field as a double. Figures that can fall
 * again are gauges, running totals are counters.
 */
#include "api/prometheus.hpp"

#include "api/api.hpp"

namespace quorvia::api {

// The document handler is built on the first request and kept in prometheusDocument, so later
// requests go straight to the co_await.
boost::asio::awaitable<void> api::prometheusHandler(http::Request& r, http::Response& w) {
  if (!prometheusDocument)
    prometheusDocument = http::prometheusHandler();
  co_await prometheusDocument(r, w);
}

void publishPoolFigures(http::MetricRegistry& registry,
                        const std::function<db::PoolStats()>& stats) {
  using Member = std::int64_t db::PoolStats::*;
  // Builds the reader for one field. stats is copied into it because a reader may run after this
  // function has returned. Each reader calls stats() by itself, so two figures of one scrape can
  // come from different moments.
  const auto reader = [stats](Member member, double scale = 1) -> http::MetricReader {
    return [stats, member, scale] { return static_cast<double>(stats().*member) * scale; };
  };
  registry.gauge("quorvia_db_max_open_connections",
                 "The most database connections the pool opens (0: no limit).",
                 reader(&db::PoolStats::MaxOpenConnections));
  registry.gauge("quorvia_db_open_connections", "Database connections open now, in use or idle.",
                 reader(&db::PoolStats::OpenConnections));
  registry.gauge("quorvia_db_in_use_connections", "Database connections in use now.",
                 reader(&db::PoolStats::InUse));
  registry.gauge("quorvia_db_idle_connections", "Idle database connections now.",
                 reader(&db::PoolStats::Idle));
  registry.counter("quorvia_db_waits_total",
                   "Times a caller had to wait for a database connection.",
                   reader(&db::PoolStats::WaitCount));
  // The scale turns nanoseconds into seconds: a WaitDuration of 2500000000 is read as 2.5.
  registry.counter("quorvia_db_wait_seconds_total",
                   "Time callers spent waiting for a database connection.",
                   reader(&db::PoolStats::WaitDuration, 1e-9));
  registry.counter("quorvia_db_max_idle_closed_total",
                   "Database connections closed because the idle limit was reached.",
                   reader(&db::PoolStats::MaxIdleClosed));
  registry.counter("quorvia_db_max_idle_time_closed_total",
                   "Database connections closed because they stayed idle too long.",
                   reader(&db::PoolStats::MaxIdleTimeClosed));
  registry.counter("quorvia_db_max_lifetime_closed_total",
                   "Database connections closed for their age (no lifetime limit is set).",
                   reader(&db::PoolStats::MaxLifetimeClosed));
}

}  // namespace quorvia::api
