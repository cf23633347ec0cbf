/*
 * Checks how loadConfig turns environment variables into a config, which values fall back to
 * defaults, which required setting is reported as missing, and how the trusted proxy list parses.
 * The process environment is the state these tests share: the fixture clears it, a test sets
 * variables and then calls loadConfig, and the result is compared with an expected config or
 * handed to the function under test. Variables therefore have to be set before the load they are
 * meant to affect. Since setenv and unsetenv change the whole process, the fixture's tests must
 * not run in parallel threads of one process.
 */
#include "api/config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvia::api {
namespace {

using namespace std::chrono_literals;

// Nanosecond count of a duration, for comparisons whose failures print readable numbers.
constexpr std::int64_t ns(std::chrono::nanoseconds d) {
  // The parameter type does the conversion: a coarser duration widens to nanoseconds without loss,
  // so ns(1min) is 60'000'000'000.
  return d.count();
}

// Deduced size: a new setting is one more line here.
constexpr auto kVariables = std::to_array<const char*>({
    "ADDR",
    "EXTERNAL_URL",
    "FRONTEND_URL",
    "DB_ADDR",
    "DB_MAX_OPEN_CONNS",
    "DB_MAX_IDLE_CONNS",
    "DB_MAX_IDLE_TIME",
    "DB_PREPARED_STATEMENTS",
    "REDIS_ADDR",
    "REDIS_PASSWORD",
    "REDIS_DB",
    "REDIS_ENABLED",
    "ENV",
    "FROM_EMAIL",
    "SENDGRID_API_KEY",
    "SENDGRID_BASE_URL",
    "RESET_MAIL_INTERVAL",
    "BASIC_AUTH_USERNAME",
    "BASIC_AUTH_PASSWORD",
    "AUTH_TOKEN_SECRET",
    "AUTH_TOKEN_EXP",
    "AUTH_TOKEN_ISS",
    "AUTH_TOKEN_AUD",
    "RATE_LIMITER_REQS_COUNT",
    "RATE_LIMITER_TIME_FRAME",
    "RATE_LIMITER_ENABLED",
    "TRUSTED_PROXIES",
    "UNFINISHED_REQUESTS_BUDGET_BYTES",

    "RATE_LIMITER_MAX_CLIENTS",
});

// Starts every test from an environment without any setting of the service and puts the
// process's own values back afterwards.
class LoadConfigTest : public ::testing::Test {
 protected:
  // Relies on kVariables being complete: a setting left out of that list keeps the value of the
  // developer's shell and can change a test's result.
  void SetUp() override {
    for (const char* name : kVariables) {
      // The value is copied into saved_ before unsetenv, because the pointer from getenv need not
      // stay valid once the environment changes. A variable that was not set gets no entry, while
      // one set to empty text does.
      if (const char* old = std::getenv(name))
        saved_.emplace_back(name, old);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // Everything is cleared before the restore, since a variable that a test set but the process
    // never had is absent from saved_ and would otherwise leak into later tests.
    for (const char* name : kVariables)
      ::unsetenv(name);
    for (const auto& [name, value] : saved_)
      ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Sets the three variables that firstMissingRequiredSetting looks for. The first test repeats
  // these values in its expected config, so change both together.
  static void setRequired() {
    ::setenv("DB_ADDR", "postgres://u:p@db:5432/quorvia?sslmode=disable", 1);
    ::setenv("BASIC_AUTH_PASSWORD", "metrics-pw", 1);
    ::setenv("AUTH_TOKEN_SECRET", "signing-secret", 1);
  }

 private:
  // Copies of the names and values found by SetUp. GoogleTest builds a new fixture object for each
  // test, so the list starts empty.
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Field-by-field comparison, so that a failure names the field.
void expectConfig(const config& got, const config& want) {
  // EXPECT rather than ASSERT lets the comparison go on after a mismatch, so one run shows all
  // differing fields. A field added to config is not checked until it gets a line here.
  EXPECT_EQ(got.addr, want.addr);
  EXPECT_EQ(got.db.addr, want.db.addr);
  EXPECT_EQ(got.db.maxOpenConns, want.db.maxOpenConns);
  EXPECT_EQ(got.db.maxIdleConns, want.db.maxIdleConns);
  // Both sides are the same member of the same struct, so their tick counts share a unit and can
  // be compared as plain numbers.
  EXPECT_EQ(got.db.maxIdleTime.count(), want.db.maxIdleTime.count());
  EXPECT_EQ(got.db.preparedStatements, want.db.preparedStatements);
  EXPECT_EQ(got.env, want.env);
  EXPECT_EQ(got.apiURL, want.apiURL);
  EXPECT_EQ(got.mail.inviteExp.count(), want.mail.inviteExp.count());
  EXPECT_EQ(got.mail.passwordRefreshExp.count(), want.mail.passwordRefreshExp.count());
  EXPECT_EQ(got.mail.fromEmail, want.mail.fromEmail);
  EXPECT_EQ(got.mail.sendGrid.apiKey, want.mail.sendGrid.apiKey);
  EXPECT_EQ(got.mail.sendGrid.baseURL, want.mail.sendGrid.baseURL);
  EXPECT_EQ(got.mail.resetMailInterval.count(), want.mail.resetMailInterval.count());
  EXPECT_EQ(got.frontEndURL, want.frontEndURL);
  EXPECT_EQ(got.auth.basic.username, want.auth.basic.username);
  EXPECT_EQ(got.auth.basic.password, want.auth.basic.password);
  EXPECT_EQ(got.auth.token.secret, want.auth.token.secret);
  EXPECT_EQ(got.auth.token.exp.count(), want.auth.token.exp.count());
  EXPECT_EQ(got.auth.token.refreshExp.count(), want.auth.token.refreshExp.count());
  EXPECT_EQ(got.auth.token.iss, want.auth.token.iss);
  EXPECT_EQ(got.auth.token.aud, want.auth.token.aud);
  EXPECT_EQ(got.redisCfg.addr, want.redisCfg.addr);
  EXPECT_EQ(got.redisCfg.pw, want.redisCfg.pw);
  EXPECT_EQ(got.redisCfg.db, want.redisCfg.db);
  EXPECT_EQ(got.redisCfg.enabled, want.redisCfg.enabled);
  EXPECT_EQ(got.rateLimiter.RequestsPerTimeFrame, want.rateLimiter.RequestsPerTimeFrame);
  EXPECT_EQ(got.rateLimiter.TimeFrame.count(), want.rateLimiter.TimeFrame.count());
  EXPECT_EQ(got.rateLimiter.Enabled, want.rateLimiter.Enabled);
  EXPECT_EQ(got.trustedProxies, want.trustedProxies);
  EXPECT_EQ(got.unfinishedRequestsBudget, want.unfinishedRequestsBudget);
  EXPECT_EQ(got.rateLimiter.MaxClients, want.rateLimiter.MaxClients);
}

TEST_F(LoadConfigTest, OnlyRequiredSetGivesDefaultsAndFixedLifetimes) {
  setRequired();
  // Members not assigned below, such as trustedProxies and rateLimiter.MaxClients, keep config's
  // own initial values, so the test also expects loadConfig to leave those unchanged.
  config want;
  want.addr = ":8080";
  // The fifth member, preparedStatements, is left to its default; the next test gives it
  // explicitly.
  want.db = {"postgres://u:p@db:5432/quorvia?sslmode=disable", 30, 30, 15min};
  want.env = "development";
  want.apiURL = "localhost:8080";
  want.mail.inviteExp = 72h;
  want.mail.passwordRefreshExp = 168h;
  want.mail.fromEmail = "";
  want.mail.sendGrid = {"", "https://api.sendgrid.com"};
  want.mail.resetMailInterval = 1min;
  want.frontEndURL = "http://localhost:5173";
  want.auth.basic = {"admin", "metrics-pw"};
  want.auth.token = {"signing-secret", 24h, 168h, "quorviaapi", "quorviaapi"};
  want.redisCfg = {"localhost:6379", "", 0, false};
  want.rateLimiter = {20, 1min, true};
  // 256 << 20 is 268'435'456 bytes.
  want.unfinishedRequestsBudget = std::int64_t{256} << 20;

  const config got = loadConfig();
  expectConfig(got, want);
  EXPECT_FALSE(firstMissingRequiredSetting(got).has_value());
}

// Distinct values everywhere catch a setting read from the wrong variable.
TEST_F(LoadConfigTest, EachSettingComesFromItsVariable) {
  const std::vector<std::pair<const char*, const char*>> values = {
      {"ADDR", "127.0.0.1:9000"},
      {"EXTERNAL_URL", "api.example.test"},
      {"FRONTEND_URL", "https://app.example.test"},
      {"DB_ADDR", "postgres://db/x"},
      {"DB_MAX_OPEN_CONNS", "11"},
      {"DB_MAX_IDLE_CONNS", "12"},
      {"DB_MAX_IDLE_TIME", "13s"},
      {"DB_PREPARED_STATEMENTS", "false"},
      {"REDIS_ADDR", "cache:6380"},
      {"REDIS_PASSWORD", "redis-pw"},
      {"REDIS_DB", "3"},
      {"REDIS_ENABLED", "true"},
      {"ENV", "production"},
      {"FROM_EMAIL", "noreply@example.test"},
      {"SENDGRID_API_KEY", "sg-key"},
      {"SENDGRID_BASE_URL", "http://127.0.0.1:1"},
      {"RESET_MAIL_INTERVAL", "90s"},
      {"BASIC_AUTH_USERNAME", "ops"},
      {"BASIC_AUTH_PASSWORD", "ops-pw"},
      {"AUTH_TOKEN_SECRET", "s3cret"},
      {"AUTH_TOKEN_EXP", "2h"},
      {"AUTH_TOKEN_ISS", "issuer"},
      {"AUTH_TOKEN_AUD", "audience"},
      {"RATE_LIMITER_REQS_COUNT", "7"},
      {"RATE_LIMITER_TIME_FRAME", "5s"},
      {"RATE_LIMITER_ENABLED", "false"},
      {"TRUSTED_PROXIES", "10.0.0.0/8"},
      {"UNFINISHED_REQUESTS_BUDGET_BYTES", "1048576"},
      {"RATE_LIMITER_MAX_CLIENTS", "1000"},
  };
  // Stops the test when a variable is added to kVariables without a value here. It compares
  // counts, not names, so a misspelt name still gets through.
  ASSERT_EQ(values.size(), kVariables.size());
  for (const auto& [name, value] : values)
    ::setenv(name, value, 1);

  // The two mail lifetimes are not assigned because no variable in the list sets them; they are
  // expected to stay at config's initial values.
  config want;
  want.addr = "127.0.0.1:9000";
  want.db = {"postgres://db/x", 11, 12, 13s, false};
  want.env = "production";
  want.apiURL = "api.example.test";
  want.mail.fromEmail = "noreply@example.test";
  want.mail.sendGrid = {"sg-key", "http://127.0.0.1:1"};
  want.mail.resetMailInterval = 90s;
  want.frontEndURL = "https://app.example.test";
  want.auth.basic = {"ops", "ops-pw"};
  // The refresh lifetime stays at 168h although AUTH_TOKEN_EXP changes the access lifetime to 2h.
  want.auth.token = {"s3cret", 2h, 168h, "issuer", "audience"};
  want.redisCfg = {"cache:6380", "redis-pw", 3, true};
  // The initialisers are positional, so the fourth member has to be written out to reach the
  // client maximum of 1000. expectConfig does not compare that fourth member.
  want.rateLimiter = {7, 5s, false, "memory", 1000};
  want.trustedProxies = "10.0.0.0/8";
  want.unfinishedRequestsBudget = 1048576;
  expectConfig(loadConfig(), want);
}

TEST_F(LoadConfigTest, ValuesThatDoNotParseKeepTheDefault) {
  struct Case {
    const char* variable;
    const char* value;
    // Holds the expectation for the one field the variable affects; the other fields are not
    // looked at.
    std::function<void(const config&)> check;
  };
  // The table also pins values that are accepted. A connection count takes 0 and -1, whereas the
  // client maximum and the byte budget fall back to their defaults for 0 and -5. A duration needs
  // a unit, so "15" keeps 15min, yet a bare "0" gives zero. "+15" reads as 15, but " 15" with its
  // leading space keeps 20. For switches, "0" and "false" turn one off, while "off" and "no" leave
  // the default on. Empty text replaces the default address.
  const std::vector<Case> cases = {
      {"ADDR", "", [](const config& c) { EXPECT_EQ(c.addr, ""); }},
      {"DB_MAX_OPEN_CONNS", "abc", [](const config& c) { EXPECT_EQ(c.db.maxOpenConns, 30); }},
      {"DB_MAX_OPEN_CONNS", "0", [](const config& c) { EXPECT_EQ(c.db.maxOpenConns, 0); }},
      {"DB_MAX_IDLE_CONNS", "-1", [](const config& c) { EXPECT_EQ(c.db.maxIdleConns, -1); }},
      {"DB_MAX_IDLE_TIME", "15",
       [](const config& c) { EXPECT_EQ(c.db.maxIdleTime.count(), ns(15min)); }},
      {"DB_PREPARED_STATEMENTS", "off",
       [](const config& c) { EXPECT_TRUE(c.db.preparedStatements); }},
      {"REDIS_ENABLED", "yes", [](const config& c) { EXPECT_FALSE(c.redisCfg.enabled); }},
      {"REDIS_ENABLED", "on", [](const config& c) { EXPECT_FALSE(c.redisCfg.enabled); }},
      {"RATE_LIMITER_ENABLED", "no", [](const config& c) { EXPECT_TRUE(c.rateLimiter.Enabled); }},
      {"RATE_LIMITER_ENABLED", "0", [](const config& c) { EXPECT_FALSE(c.rateLimiter.Enabled); }},
      {"RATE_LIMITER_ENABLED", "false",
       [](const config& c) { EXPECT_FALSE(c.rateLimiter.Enabled); }},
      {"AUTH_TOKEN_EXP", "90m",
       [](const config& c) { EXPECT_EQ(c.auth.token.exp.count(), ns(90min)); }},
      {"AUTH_TOKEN_EXP", "1d",
       [](const config& c) { EXPECT_EQ(c.auth.token.exp.count(), ns(24h)); }},
      {"RESET_MAIL_INTERVAL", "soon",
       [](const config& c) { EXPECT_EQ(c.mail.resetMailInterval.count(), ns(1min)); }},
      {"RESET_MAIL_INTERVAL", "0",
       [](const config& c) { EXPECT_EQ(c.mail.resetMailInterval.count(), 0); }},
      {"RATE_LIMITER_REQS_COUNT", "+15",
       [](const config& c) { EXPECT_EQ(c.rateLimiter.RequestsPerTimeFrame, 15); }},
      {"RATE_LIMITER_MAX_CLIENTS", "0",
       [](const config& c) { EXPECT_EQ(c.rateLimiter.MaxClients, 500'000); }},
      {"RATE_LIMITER_MAX_CLIENTS", "-5",
       [](const config& c) { EXPECT_EQ(c.rateLimiter.MaxClients, 500'000); }},
      {"RATE_LIMITER_MAX_CLIENTS", "1e6",
       [](const config& c) { EXPECT_EQ(c.rateLimiter.MaxClients, 500'000); }},
      {"RATE_LIMITER_REQS_COUNT", " 15",
       [](const config& c) { EXPECT_EQ(c.rateLimiter.RequestsPerTimeFrame, 20); }},
      // A budget of nothing or less would shed every request that takes a second read.
      {"UNFINISHED_REQUESTS_BUDGET_BYTES", "0",
       [](const config& c) { EXPECT_EQ(c.unfinishedRequestsBudget, 256 << 20); }},
      {"UNFINISHED_REQUESTS_BUDGET_BYTES", "-5",
       [](const config& c) { EXPECT_EQ(c.unfinishedRequestsBudget, 256 << 20); }},
      {"UNFINISHED_REQUESTS_BUDGET_BYTES", "256MiB",
       [](const config& c) { EXPECT_EQ(c.unfinishedRequestsBudget, 256 << 20); }},
  };
  // Set once for the whole loop; no case uses a required variable, so the unsetenv after each case
  // leaves these in place.
  setRequired();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=\"" + c.value + "\"");
    ::setenv(c.variable, c.value, 1);
    // Runs while the trace is in scope, so a failure inside the lambda names the variable and
    // value.
    c.check(loadConfig());
    ::unsetenv(c.variable);
  }
}

TEST_F(LoadConfigTest, FirstMissingRequiredSettingInOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    // nullopt means that nothing is missing.
    std::optional<std::string_view> want;
  };
  // The expected order is DB_ADDR, BASIC_AUTH_PASSWORD, AUTH_TOKEN_SECRET. With DB_ADDR alone set,
  // two settings are missing and the password is the one reported.
  const std::vector<Case> cases = {
      {{}, "DB_ADDR"},
      {{{"BASIC_AUTH_PASSWORD", "p"}, {"AUTH_TOKEN_SECRET", "s"}}, "DB_ADDR"},
      {{{"DB_ADDR", "d"}}, "BASIC_AUTH_PASSWORD"},
      {{{"DB_ADDR", "d"}, {"AUTH_TOKEN_SECRET", "s"}}, "BASIC_AUTH_PASSWORD"},
      {{{"DB_ADDR", "d"}, {"BASIC_AUTH_PASSWORD", "p"}}, "AUTH_TOKEN_SECRET"},
      // present but empty counts as missing
      {{{"DB_ADDR", ""}, {"BASIC_AUTH_PASSWORD", "p"}, {"AUTH_TOKEN_SECRET", "s"}}, "DB_ADDR"},
      {{{"DB_ADDR", "d"}, {"BASIC_AUTH_PASSWORD", ""}, {"AUTH_TOKEN_SECRET", "s"}},
       "BASIC_AUTH_PASSWORD"},
      {{{"DB_ADDR", "d"}, {"BASIC_AUTH_PASSWORD", "p"}, {"AUTH_TOKEN_SECRET", ""}},
       "AUTH_TOKEN_SECRET"},
      {{{"DB_ADDR", "d"}, {"BASIC_AUTH_PASSWORD", "p"}, {"AUTH_TOKEN_SECRET", "s"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A case lists just the variables it wants set, so values from the previous case must go first
    // or they would hide a missing setting.
    for (const char* name : {"DB_ADDR", "BASIC_AUTH_PASSWORD", "AUTH_TOKEN_SECRET"})
      ::unsetenv(name);
    std::string trace;
    for (const auto& [name, value] : c.set) {
      ::setenv(name, value, 1);
      // The cases have no names, so the assignments themselves identify a failing one; the trace
      // is empty for the case that sets nothing.
      trace += std::string(name) + "=\"" + value + "\" ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(firstMissingRequiredSetting(loadConfig()), c.want);
  }
}

// Unset or empty, every peer's forwarding headers count, as they always did; a list that does
// not parse is an error that names the setting and the entry.
TEST_F(LoadConfigTest, TrustedProxiesParseOrNameTheSetting) {
  setRequired();
  // The config is a temporary that is gone after this statement, so the ranges used below must not
  // refer to its text.
  const auto none = trustedProxyRanges(loadConfig());
  // ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ::setenv("TRUSTED_PROXIES", "10.0.0.0/8, 2001:db8::1", 1);
  const auto listed = trustedProxyRanges(loadConfig());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->contains("10.1.2.3"));
  EXPECT_TRUE(listed->contains("2001:db8::1"));
  ::setenv("TRUSTED_PROXIES", "10.0.0.0/8,lb.internal", 1);
  // One bad entry fails the whole list, even though the range before it is valid.
  const auto bad = trustedProxyRanges(loadConfig());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "TRUSTED_PROXIES: \"lb.internal\" is no IP address or CIDR range");
}

TEST(MissingSettingMessageTest, NamesTheVariable) {
  // Two different names show that the message is built from the argument.
  EXPECT_EQ(missingSettingMessage("DB_ADDR"), "DB_ADDR environment variable is required");
  EXPECT_EQ(missingSettingMessage("AUTH_TOKEN_SECRET"),
            "AUTH_TOKEN_SECRET environment variable is required");
}

}  // namespace
}  // namespace quorvia::api
