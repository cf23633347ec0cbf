#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/address_ranges.hpp"
#include "log/logger.hpp"
#include "ratelimiter/config.hpp"
#include "util/result.hpp"

namespace quorvia::api {

// All settings of the service, read once from the environment at start and only read after.

// 256 MiB: a small machine's share for requests on their way in, room for a few hundred
// requests of the largest header or body at once.
inline constexpr std::int64_t kDefaultUnfinishedRequestsBudget = std::int64_t{256} << 20;

struct dbConfig {
  std::string addr;  // PostgreSQL connection URL, handed unchanged to the pool
  std::int64_t maxOpenConns = 0;
  std::int64_t maxIdleConns = 0;
  std::chrono::nanoseconds maxIdleTime{0};
  // false: statements run through the unnamed statement, as a pooler in transaction mode needs
  bool preparedStatements = true;
};

struct sendGridConfig {
  std::string apiKey;
  std::string baseURL;  // the mail-send API lives under baseURL + "/v3/mail/send"
};

// The two mail-link lifetimes are fixed in the program and cannot be set from outside.
struct mailConfig {
  std::chrono::nanoseconds inviteExp = std::chrono::hours(72);
  std::chrono::nanoseconds passwordRefreshExp = std::chrono::hours(168);
  // Least time between two reset mails to one address (RESET_MAIL_INTERVAL); 0: no limit.
  std::chrono::nanoseconds resetMailInterval = std::chrono::minutes(1);
  std::string fromEmail;
  sendGridConfig sendGrid;
};

// Credentials of the metrics route.
struct basicConfig {
  std::string username;
  std::string password;
};

// The refresh-token lifetime is fixed in the program.
struct tokenConfig {
  std::string secret;
  std::chrono::nanoseconds exp{0};
  std::chrono::nanoseconds refreshExp = std::chrono::hours(168);
  std::string iss;
  std::string aud;
};

struct authConfig {
  basicConfig basic;
  tokenConfig token;
};

struct redisConfig {
  std::string addr;
  std::string pw;
  std::int64_t db = 0;
  bool enabled = false;
};

struct config {
  std::string addr;  // listen address; empty means all interfaces on port 80
  dbConfig db;
  std::string env;
  std::string apiURL;  // host[:port] the API description publishes
  mailConfig mail;
  std::string frontEndURL;  // base of the links in the mails
  authConfig auth;
  redisConfig redisCfg;
  ratelimiter::Config rateLimiter;
  // TRUSTED_PROXIES as written: the peers whose forwarding headers count (empty: every peer's).
  std::string trustedProxies;
  // Bytes that all requests still arriving may hold between them.
  std::int64_t unfinishedRequestsBudget = 0;
};

// Reads every setting from the environment, with the built-in default for each one that is
// absent or does not parse. The three required settings (DB_ADDR, BASIC_AUTH_PASSWORD,
// AUTH_TOKEN_SECRET) are left empty when absent; firstMissingRequiredSetting tells which.
config loadConfig();

// The same, with a warn line for each value that does not parse: "setting does not parse,
// default used" with the variable, the value and the default that took its place.
config loadConfig(const log::Logger& logger);

// The environment variable of the first required setting that is empty, in the order DB_ADDR,
// BASIC_AUTH_PASSWORD, AUTH_TOKEN_SECRET; nothing when all are set.
std::optional<std::string_view> firstMissingRequiredSetting(const config& cfg);

// The addresses and ranges of TRUSTED_PROXIES; an error naming the setting when the list does
// not parse, which start-up refuses.
util::Result<http::AddressRanges> trustedProxyRanges(const config& cfg);

// The fatal log message for a missing required setting: "<variable> environment variable is
// required".
std::string missingSettingMessage(std::string_view variable);

// The fatal log message for settings the server cannot start with: a required one that is
// missing, or a DB_ADDR that does not parse as a PostgreSQL connection string (the message
// names DB_ADDR and leaves out its value, which may hold a password); nothing when start-up
// may go on.
std::optional<std::string> startupSettingsError(const config& cfg);

}  // namespace quorvia::api
