/*
 * Registers the process's figures for Prometheus and serves the text made from them.
 * publishScrapeFigures hands the registry small reader functions rather than values, so nothing is
 * counted here: each reader asks the pool, mailer, cache or limiter for its present figure. The
 * handler forwards to prometheusDocument, which registerMetrics builds over
 * http::prometheusMetrics(), so figures meant for that reply have to be published into that same
 * registry.
 */
#include "api/prometheus.hpp"

#include <cstdint>
#include <utility>

#include "api/api.hpp"
#include "http/middleware/access_log.hpp"
#include "log/logger.hpp"
#include "ratelimiter/counters.hpp"
#include "store/cache/counters.hpp"

namespace quorvia::api {
namespace {

// A reader of one field of the record that read gives at the moment of a scrape, times scale.
template <class Record, class Field>
http::MetricReader fieldReader(std::function<Record()> read, Field Record::*field,
                               double scale = 1) {
  // Each reader calls read for itself and keeps one field of the record it gets. Two figures of
  // the same record therefore come from separate calls, and under load they need not agree
  // exactly, such as open connections against in use plus idle. The conversion to double is exact
  // for counts up to 2^53.
  return
      [read = std::move(read), field, scale] { return static_cast<double>(read().*field) * scale; };
}

void publishPoolFigures(http::MetricRegistry& registry,
                        const std::function<db::PoolStats()>& stats) {
  // The reference to stats is used only while this function runs: fieldReader takes the function
  // by value, so every registered reader owns a copy. What that function itself refers to must
  // still live as long as the registry may be scraped.
  const auto reader = [&stats](std::int64_t db::PoolStats::*field, double scale = 1) {
    return fieldReader(stats, field, scale);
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
  // WaitDuration is scaled by 1e-9 to give seconds: a value of 2500000000 is shown as 2.5.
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

void publishMailFigures(http::MetricRegistry& registry,
                        const std::function<mailer::MailCounts()>& counts) {
  registry.counter("quorvia_mail_attempts_total", "Requests posted to the mail API.",
                   fieldReader(counts, &mailer::MailCounts::attempts));
  registry.counter("quorvia_mail_retries_total", "Mail attempts made after a failed one.",
                   fieldReader(counts, &mailer::MailCounts::retries));
  registry.counter("quorvia_mail_failures_total", "Mails given up after every attempt failed.",
                   fieldReader(counts, &mailer::MailCounts::failures));
}

// Both readers hold a reference to the pool, not a copy, so the pool must outlive the last scrape
// of this registry. The queue length is a gauge because it falls again as work is taken up, while
// the rejections are a counter.
void publishPasswordPoolFigures(http::MetricRegistry& registry, const util::WorkPool& pool) {
  registry.gauge("quorvia_password_hash_queue_length", "Password hashes waiting for the CPU pool.",
                 [&pool] { return static_cast<double>(pool.queueLength()); });
  registry.counter("quorvia_password_hash_rejected_total",
                   "Requests answered 503 because the password-hashing queue was full.",
                   [&pool] { return static_cast<double>(pool.rejectedCount()); });
}

// The counters that their parts keep for the whole process.
void publishProcessCounters(http::MetricRegistry& registry) {
  registry.counter("quorvia_log_dropped_lines_total",
                   "Structured log lines dropped because the writer fell behind.",
                   [] { return static_cast<double>(log::droppedLineCount()); });
  registry.counter("quorvia_access_log_dropped_lines_total",
                   "Access log lines dropped because the writer fell behind.",
                   [] { return static_cast<double>(http::middleware::droppedAccessLogLines()); });
  // Wrapped in a std::function because fieldReader deduces Record from that type; the bare
  // function name would not match its parameter.
  const std::function<store::cache::CacheCounters()> cache = store::cache::cacheCounters;
  registry.counter("quorvia_user_cache_hits_total", "User lookups answered by the cache.",
                   fieldReader(cache, &store::cache::CacheCounters::hits));
  registry.counter("quorvia_user_cache_misses_total", "User lookups the cache did not hold.",
                   fieldReader(cache, &store::cache::CacheCounters::misses));
  registry.counter("quorvia_user_cache_errors_total", "User cache commands that failed.",
                   fieldReader(cache, &store::cache::CacheCounters::errors));
  registry.counter("quorvia_rate_limit_refusals_total", "Requests refused with 429.",
                   [] { return static_cast<double>(ratelimiter::refusedCount()); });
  registry.counter("quorvia_rate_limit_store_failures_total",
                   "Requests let through because the shared rate-limit store could not be asked.",
                   [] { return static_cast<double>(ratelimiter::storeFailureCount()); });
}

}  // namespace

boost::asio::awaitable<void> api::prometheusHandler(http::Request& r, http::Response& w) {
  co_await prometheusDocument(r, w);
}

// A source that is empty or null has its figures left out altogether, so a scrape shows no such
// names rather than zeros. The process counters need no source and are registered in every case.
void publishScrapeFigures(http::MetricRegistry& registry, const ScrapeSources& sources) {
  if (sources.poolStats)
    publishPoolFigures(registry, sources.poolStats);
  if (sources.mailCounts)
    publishMailFigures(registry, sources.mailCounts);
  if (sources.passwordPool != nullptr)
    publishPasswordPoolFigures(registry, *sources.passwordPool);
  publishProcessCounters(registry);
}

}  // namespace quorvia::api
