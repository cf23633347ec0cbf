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
#include "ratelimiter/fixed_window.hpp"
#include "ratelimiter/redis_window.hpp"
#include "store/cache/info.hpp"
#include "store/cache/redis_client.hpp"
#include "store/cache/storage.hpp"
#include "store/storage.hpp"
#include "util/cores.hpp"
#include "util/json_writer.hpp"
#include "util/place_limit.hpp"
#include "util/work_pool.hpp"

using namespace quorvia;

namespace {

// The calls that block: opening database connections, cancelling statements past their
// deadline and the metrics' Redis INFO; statements and cache commands never come here.
constexpr std::size_t kBlockingThreads = 64;
// Mail attempts wait on the mail service for up to 6 seconds each, so they get threads of their
// own: a silent mail service then holds up only the requests that mail. A mail makes one attempt
// at a time; with two mails under way per thread each attempt starts within an attempt's time,
// and mail beyond that is refused with 503.
constexpr std::size_t kMailThreads = 64;
constexpr std::size_t kMailsUnderWay = 2 * kMailThreads;
// bcrypt jobs (about 50 ms of a core each) that may wait per CPU-pool thread: about 0.8 s of
// work, past which a log-in is better refused with 503 and "Retry-After: 1" than kept waiting.
constexpr std::size_t kCpuQueuePerThread = 16;
// Of those, one client address holds at most a quarter, its running jobs included: still enough
// to keep every core busy on its own (4 jobs per core, about 200 ms of work), so that many users
// behind one shared address lose little, while three quarters stay for everyone else however
// hard one address floods.
constexpr std::size_t kCpuQueuePerClientPerThread = kCpuQueuePerThread / 4;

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
  util::PlaceLimit mailPlaces(kMailsUnderWay);
  const std::size_t cores = util::usableCores();
  util::WorkPool cpuPool(cores, util::WorkPool::Priority::background, cores * kCpuQueuePerThread,
                         cores * kCpuQueuePerClientPerThread);

  api::api app;
  // libcurl's global state, once, before any mail is sent.
  if (auto err = mailer::globalInit())
    app.logger.fatal(err.text());
  app.config = api::loadConfig(app.logger);
  const auto& cfg = app.config;

  if (const auto fatal = api::startupSettingsError(cfg))
    app.logger.fatal(*fatal);
  auto trustedProxies = api::trustedProxyRanges(cfg);
  if (!trustedProxies)
    app.logger.fatal(trustedProxies.error().text());
  app.trustedProxies = std::move(trustedProxies.value());

  auto pool = db::New(
      db::PoolOptions{
          cfg.db.addr, cfg.db.maxOpenConns, cfg.db.maxIdleConns, cfg.db.maxIdleTime,
          cfg.db.preparedStatements ? db::StatementMode::prepared : db::StatementMode::unnamed},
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
  app.mailPlaces = &mailPlaces;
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
  // are its own; these are read from their parts.
  api::publishScrapeFigures(http::prometheusMetrics(),
                            {.poolStats = [db] { return db->stats(); },
                             .mailCounts = [sendGrid] { return sendGrid->counts(); },
                             .passwordPool = &cpuPool});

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
