// quorvia-api: start-up, serving and shutdown.

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "api/api.hpp"
#include "api/config.hpp"
#include "api/prometheus.hpp"
#include "auth/jwt.hpp"
#include "db/pool.hpp"
#include "http/middleware/access_log.hpp"
#include "http/prometheus.hpp"
#include "log/logger.hpp"
#include "log/plain.hpp"
#include "mailer/sendgrid.hpp"
#include "ratelimiter/counters.hpp"
#include "ratelimiter/fixed_window.hpp"
#include "ratelimiter/redis_window.hpp"
#include "store/cache/counters.hpp"
#include "store/cache/info.hpp"
#include "store/cache/redis_client.hpp"
#include "store/cache/storage.hpp"
#include "store/storage.hpp"
#include "util/cores.hpp"
#include "util/json_writer.hpp"
#include "util/work_pool.hpp"

using namespace quorvia;

namespace {

// Enough threads for every database connection and cache call a busy server has in flight.
constexpr std::size_t kBlockingThreads = 64;
// Mail attempts wait on the mail service for up to 6 seconds each, so they get threads of their
// own: a silent mail service then holds up only the requests that mail.
constexpr std::size_t kMailThreads = 64;
// bcrypt jobs (about 50 ms of a core each) that may wait per CPU-pool thread: about 0.8 s of
// work, past which a log-in is better refused with 503 and "Retry-After: 1" than kept waiting.
constexpr std::size_t kCpuQueuePerThread = 16;

// Every connection costs a descriptor, and the soft limit most systems give a service (1024)
// would leave the server unable to accept clients or reach its database at about a thousand
// of them. So it takes all that the hard limit allows, as network servers commonly do; nothing
// in it uses select(), which descriptors beyond 1024 would break. Best effort: on failure the
// limit stays as it was.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  limit.rlim_cur = limit.rlim_max;
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

}  // namespace

int main() {
  // A peer that goes away must not end the process through a write to its socket or pipe.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  // Statements and cache commands run on the I/O threads without blocking. What cannot
  // (opening a database connection, cancelling a statement, the metrics' Redis
  // INFO) runs on the blocking pool, mail attempts on the mail pool and bcrypt on the CPU pool,
  // so no I/O thread ever stalls; bcrypt below their priority and with a bounded queue, so that
  // a burst of log-ins does not hold back the other requests. Declared first, they outlive
  // everything that uses them.
  util::WorkPool blockingPool(kBlockingThreads);
  util::WorkPool mailPool(kMailThreads);
  const std::size_t cores = util::usableCores();
  util::WorkPool cpuPool(cores, util::WorkPool::Priority::background, cores * kCpuQueuePerThread);

  api::api app;
  // libcurl's global state, once, before any mail is sent.
  if (auto err = mailer::globalInit())
    app.logger.fatal(err.text());
  app.config = api::loadConfig();
  const auto& cfg = app.config;

  if (const auto missing = api::firstMissingRequiredSetting(cfg)) {
    app.logger.fatal(api::missingSettingMessage(*missing));
  }

  auto pool = db::New(cfg.db.addr, cfg.db.maxOpenConns, cfg.db.maxIdleConns, cfg.db.maxIdleTime,
                      blockingPool);
  if (!pool)
    app.logger.fatal(pool.error().text());
  std::shared_ptr<db::Pool> db = std::move(pool.value());
  app.logger.info("database connection established");

  const bool sharedLimit = cfg.rateLimiter.Store == "redis";
  if (!sharedLimit && cfg.rateLimiter.Store != "memory")
    app.logger.warn("unknown RATE_LIMITER_STORE, counting in memory",
                    {{"store", cfg.rateLimiter.Store}});
  // One Redis client for the cache and the shared rate limit; it connects on first use, so this
  // line is written even when no Redis runs.
  std::shared_ptr<store::cache::RedisClient> rdb;
  if (cfg.redisCfg.enabled || sharedLimit)
    rdb = store::cache::NewRedisClient(cfg.redisCfg.addr, cfg.redisCfg.pw, cfg.redisCfg.db);
  if (cfg.redisCfg.enabled)
    app.logger.info("redis connection established");

  // Created even when disabled: the middleware consults the flag per request.
  if (sharedLimit) {
    app.rateLimiter = ratelimiter::NewRedisWindowLimiter(
        cfg.rateLimiter.RequestsPerTimeFrame, cfg.rateLimiter.TimeFrame, rdb, app.logger);
  } else {
    app.rateLimiter = ratelimiter::NewFixedWindowLimiter(
        cfg.rateLimiter.RequestsPerTimeFrame, cfg.rateLimiter.TimeFrame,
        static_cast<std::size_t>(cfg.rateLimiter.MaxClients));
  }

  // The database stores (preparing their statements); bcrypt of the account handlers runs on
  // the CPU pool.
  auto storage = store::NewStorage(db);
  if (!storage)
    app.logger.fatal(storage.error().text());
  app.store = std::move(storage.value());
  app.cpuPool = &cpuPool;
  app.workPools = {&cpuPool, &blockingPool, &mailPool};

  app.cacheStore = store::cache::NewRedisStorage(cfg.redisCfg.enabled ? rdb : nullptr);
  const auto sendGrid = mailer::NewSendGrid(cfg.mail.sendGrid.apiKey, cfg.mail.fromEmail,
                                            cfg.mail.sendGrid.baseURL, mailPool);
  app.mailer = sendGrid;
  app.authenticator =
      auth::NewJWTAuthenticator(cfg.auth.token.secret, cfg.auth.token.aud, cfg.auth.token.iss);

  std::function<std::string()> redisInfo;
  if (cfg.redisCfg.enabled)
    redisInfo = [rdb] { return store::cache::infoKeyspaceBlocking(rdb); };
  app.registerMetrics([db] { return util::toJson(db->stats()); }, std::move(redisInfo),
                      &blockingPool);

  // Readiness asks Redis too when the cache or the shared rate limiter keeps its data there.
  app.readiness.database = db;
  app.readiness.redis = rdb;

  // The Prometheus scrape (GET /v1/metrics): the request counters and the process's figures
  // are its own; these are read from their parts, one reader each.
  auto& scrape = http::prometheusMetrics();
  api::publishPoolFigures(scrape, [db] { return db->stats(); });
  const auto mail = [sendGrid](std::uint64_t mailer::MailCounts::*figure) -> http::MetricReader {
    return [sendGrid, figure] { return static_cast<double>(sendGrid->counts().*figure); };
  };
  scrape.counter("quorvia_mail_attempts_total", "Requests posted to the mail API.",
                 mail(&mailer::MailCounts::attempts));
  scrape.counter("quorvia_mail_retries_total", "Mail attempts made after a failed one.",
                 mail(&mailer::MailCounts::retries));
  scrape.counter("quorvia_mail_failures_total", "Mails given up after every attempt failed.",
                 mail(&mailer::MailCounts::failures));
  scrape.gauge("quorvia_password_hash_queue_length", "Password hashes waiting for the CPU pool.",
               [&cpuPool] { return static_cast<double>(cpuPool.queueLength()); });
  scrape.counter("quorvia_password_hash_rejected_total",
                 "Requests answered 503 because the password-hashing queue was full.",
                 [&cpuPool] { return static_cast<double>(cpuPool.rejectedCount()); });
  scrape.counter("quorvia_log_dropped_lines_total",
                 "Structured log lines dropped because the writer fell behind.",
                 [] { return static_cast<double>(log::droppedLineCount()); });
  scrape.counter("quorvia_access_log_dropped_lines_total",
                 "Access log lines dropped because the writer fell behind.",
                 [] { return static_cast<double>(http::middleware::droppedAccessLogLines()); });
  const auto cache = [](std::uint64_t store::cache::CacheCounters::*figure) -> http::MetricReader {
    return [figure] { return static_cast<double>(store::cache::cacheCounters().*figure); };
  };
  scrape.counter("quorvia_user_cache_hits_total", "User lookups answered by the cache.",
                 cache(&store::cache::CacheCounters::hits));
  scrape.counter("quorvia_user_cache_misses_total", "User lookups the cache did not hold.",
                 cache(&store::cache::CacheCounters::misses));
  scrape.counter("quorvia_user_cache_errors_total", "User cache commands that failed.",
                 cache(&store::cache::CacheCounters::errors));
  scrape.counter("quorvia_rate_limit_refusals_total", "Requests refused with 429.",
                 [] { return static_cast<double>(ratelimiter::refusedCount()); });
  scrape.counter("quorvia_rate_limit_store_failures_total",
                 "Requests let through because the shared rate-limit store could not be asked.",
                 [] { return static_cast<double>(ratelimiter::storeFailureCount()); });

  if (auto err = app.run(app.mount())) {
    log::writePlainLine(err.text());
    app.logger.sync();
    // Requests may still be running; end now without tearing anything down under them.
    std::_Exit(1);
  }

  db->close();
  http::middleware::flushAccessLog();
  app.logger.sync();
  return 0;
}
