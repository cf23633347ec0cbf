#pragma once

#include <functional>

#include "db/pool.hpp"
#include "http/prometheus.hpp"
#include "mailer/sendgrid.hpp"
#include "util/work_pool.hpp"

namespace quorvia::api {

// The parts of this process whose figures the scrape reads, each at the moment of a scrape and
// from the scraping thread, so each must be safe to read from any thread.
struct ScrapeSources {
  std::function<db::PoolStats()> poolStats;  // the same as /v1/debug/vars' "database"
  std::function<mailer::MailCounts()> mailCounts;
  const util::WorkPool* passwordPool = nullptr;  // the CPU pool that runs bcrypt
};

// Registers the scrape's figures beyond the request counters and the process's own, which the
// registry has of itself: the database pool, the mail attempts and the password-hashing queue
// of sources, and the process-wide counters of the log writers, the user cache and the rate
// limiter. The parts that sources names must outlive the registry's scrapes.
void publishScrapeFigures(http::MetricRegistry& registry, const ScrapeSources& sources);

}  // namespace quorvia::api
