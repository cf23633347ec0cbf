// quorvia-api: start-up, serving and shutdown.

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "api/api.hpp"
#include "api/config.hpp"
#include "auth/jwt.hpp"
#include "db/pool.hpp"
#include "http/middleware/access_log.hpp"
#include "log/logger.hpp"
#include "log/plain.hpp"
#include "mailer/sendgrid.hpp"
#include "ratelimiter/fixed_window.hpp"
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

  // Calls that wait (database, cache, mail) run on the blocking pool, bcrypt on the CPU pool,
  // so no I/O thread ever stalls; bcrypt below their priority, so that a burst of log-ins does
  // not hold back the other requests. Declared first, they outlive everything that uses them.
  util::WorkPool blockingPool(kBlockingThreads);
  util::WorkPool cpuPool(util::usableCores(), util::WorkPool::Priority::background);

  api::api app;
  // libcurl's global state, once, before any mail is sent.
  if (auto err = mailer::GlobalInit())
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

  // The Redis client connects on first use, so this line is written even when no Redis runs.
  std::shared_ptr<store::cache::RedisClient> rdb;
  if (cfg.redisCfg.enabled) {
    rdb = store::cache::NewRedisClient(cfg.redisCfg.addr, cfg.redisCfg.pw, cfg.redisCfg.db,
                                       blockingPool);
    app.logger.info("redis connection established");
  }

  // Created even when disabled: the middleware consults the flag per request.
  app.rateLimiter = ratelimiter::NewFixedWindowLimiter(cfg.rateLimiter.RequestsPerTimeFrame,
                                                       cfg.rateLimiter.TimeFrame);

  // The database stores (preparing their statements); bcrypt of the stores and of the account
  // handlers runs on the CPU pool.
  auto storage = store::NewStorage(db, cpuPool);
  if (!storage)
    app.logger.fatal(storage.error().text());
  app.store = std::move(storage.value());
  app.cpuPool = &cpuPool;

  app.cacheStore = store::cache::NewRedisStorage(rdb);
  app.mailer = mailer::NewSendGrid(cfg.mail.sendGrid.apiKey, cfg.mail.fromEmail,
                                   cfg.mail.sendGrid.baseURL, blockingPool);
  app.authenticator =
      auth::NewJWTAuthenticator(cfg.auth.token.secret, cfg.auth.token.aud, cfg.auth.token.iss);

  std::function<std::string()> redisInfo;
  if (rdb)
    redisInfo = [rdb] { return store::cache::InfoKeyspaceBlocking(rdb); };
  app.registerMetrics([db] { return util::toJson(db->stats()); }, std::move(redisInfo),
                      &blockingPool);

  if (auto err = app.run(app.mount())) {
    log::writePlainLine(err.text());
    app.logger.sync();
    // Requests may still be running; end now without tearing anything down under them.
    std::_Exit(1);
  }

  db->close();
  http::middleware::flushAccessLog();
  app.logger.sync();
  // Every request has been answered, but a pool thread may not have let go of the I/O context
  // it posted its last completion to: the pools end here, the server (in app) after them.
  blockingPool.join();
  cpuPool.join();
  return 0;
}
