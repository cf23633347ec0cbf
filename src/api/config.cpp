#include "api/config.hpp"

#include "db/address.hpp"
#include "env/env.hpp"

namespace quorvia::api {

// The variables are read in a fixed order; DB_ADDR, BASIC_AUTH_PASSWORD and AUTH_TOKEN_SECRET
// have no built-in value and are checked by start-up.
config loadConfig() {
  namespace e = quorvia::env;
  config cfg;
  cfg.addr = e::GetString("ADDR", ":8080");
  cfg.apiURL = e::GetString("EXTERNAL_URL", "localhost:8080");
  cfg.frontEndURL = e::GetString("FRONTEND_URL", "http://localhost:5173");
  cfg.db.addr = e::GetString("DB_ADDR", "");
  cfg.db.maxOpenConns = e::GetInt("DB_MAX_OPEN_CONNS", 30);
  cfg.db.maxIdleConns = e::GetInt("DB_MAX_IDLE_CONNS", 30);
  cfg.db.maxIdleTime = e::GetDuration("DB_MAX_IDLE_TIME", "15m");
  cfg.db.preparedStatements = e::GetBool("DB_PREPARED_STATEMENTS", true);
  cfg.redisCfg.addr = e::GetString("REDIS_ADDR", "localhost:6379");
  cfg.redisCfg.pw = e::GetString("REDIS_PASSWORD", "");
  cfg.redisCfg.db = e::GetInt("REDIS_DB", 0);
  cfg.redisCfg.enabled = e::GetBool("REDIS_ENABLED", false);
  cfg.env = e::GetString("ENV", "development");
  cfg.mail.fromEmail = e::GetString("FROM_EMAIL", "");
  cfg.mail.sendGrid.apiKey = e::GetString("SENDGRID_API_KEY", "");
  cfg.mail.sendGrid.baseURL = e::GetString("SENDGRID_BASE_URL", "https://api.sendgrid.com");
  cfg.mail.resetMailInterval = e::GetDuration("RESET_MAIL_INTERVAL", "1m");
  cfg.auth.basic.username = e::GetString("BASIC_AUTH_USERNAME", "admin");
  cfg.auth.basic.password = e::GetString("BASIC_AUTH_PASSWORD", "");
  cfg.auth.token.secret = e::GetString("AUTH_TOKEN_SECRET", "");
  cfg.auth.token.exp = e::GetDuration("AUTH_TOKEN_EXP", "24h");
  cfg.auth.token.iss = e::GetString("AUTH_TOKEN_ISS", "quorviaapi");
  cfg.auth.token.aud = e::GetString("AUTH_TOKEN_AUD", "quorviaapi");
  cfg.rateLimiter.RequestsPerTimeFrame = e::GetInt("RATE_LIMITER_REQS_COUNT", 20);
  cfg.rateLimiter.TimeFrame = e::GetDuration("RATE_LIMITER_TIME_FRAME", "1m");
  cfg.rateLimiter.Enabled = e::GetBool("RATE_LIMITER_ENABLED", true);
  cfg.rateLimiter.Store = e::GetString("RATE_LIMITER_STORE", "memory");
  cfg.rateLimiter.MaxClients =
      e::GetInt("RATE_LIMITER_MAX_CLIENTS", ratelimiter::kDefaultMaxClients);
  if (cfg.rateLimiter.MaxClients <= 0)
    cfg.rateLimiter.MaxClients = ratelimiter::kDefaultMaxClients;
  cfg.trustedProxies = e::GetString("TRUSTED_PROXIES", "");
  cfg.unfinishedRequestsBudget =
      e::GetInt("UNFINISHED_REQUESTS_BUDGET_BYTES", kDefaultUnfinishedRequestsBudget);
  if (cfg.unfinishedRequestsBudget <= 0)
    cfg.unfinishedRequestsBudget = kDefaultUnfinishedRequestsBudget;
  return cfg;
}

util::Result<http::AddressRanges> trustedProxyRanges(const config& cfg) {
  auto ranges = http::AddressRanges::parse(cfg.trustedProxies);
  if (!ranges)
    return util::Error::New("TRUSTED_PROXIES: " + ranges.error().text());
  return ranges;
}

config loadConfig(const log::Logger& logger) {
  const env::IgnoredValues ignored;
  config cfg = loadConfig();
  for (const env::IgnoredValue& value : ignored.values()) {
    logger.warn(
        "setting does not parse, default used",
        {{"variable", value.variable}, {"value", value.value}, {"default", value.fallback}});
  }
  return cfg;
}

std::optional<std::string_view> firstMissingRequiredSetting(const config& cfg) {
  // The test is for emptiness, so a variable set to empty text counts as missing too. Only the
  // first gap is reported: with DB_ADDR and AUTH_TOKEN_SECRET both empty the result is "DB_ADDR".
  // The names are string literals, so the returned view outlives cfg.
  if (cfg.db.addr.empty())
    return "DB_ADDR";
  if (cfg.auth.basic.password.empty())
    return "BASIC_AUTH_PASSWORD";
  if (cfg.auth.token.secret.empty())
    return "AUTH_TOKEN_SECRET";
  return std::nullopt;
}

std::string missingSettingMessage(std::string_view variable) {
  std::string message(variable);
  message += " environment variable is required";
  return message;
}

std::optional<std::string> startupSettingsError(const config& cfg) {
  if (const auto missing = firstMissingRequiredSetting(cfg))
    return missingSettingMessage(*missing);
  if (!db::isConnectionString(cfg.db.addr))
    return "DB_ADDR does not parse as a PostgreSQL connection string "
           "(postgres://user:password@host:port/database?options)";
  return std::nullopt;
}

}  // namespace quorvia::api
