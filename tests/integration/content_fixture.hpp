#pragma once

// What the content tests share: a server of their own over a database of their own, users
// inserted straight into that database, access tokens signed with the server's secret, and
// helpers to read replies and log lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/jwt.hpp"
#include "support/testing.hpp"
#include "util/crypto.hpp"

namespace quorvia::testing::content {

using namespace std::chrono_literals;

inline constexpr std::string_view kSecret = "content-token-secret";
inline constexpr std::string_view kAudience = "content-aud";
inline constexpr std::string_view kIssuer = "content-iss";
inline constexpr auto kStartTimeout = 20s;
inline constexpr auto kLogTimeout = 10s;

// A bcrypt hash of a password no test uses: tokens are signed here, so nobody logs in.
inline constexpr std::string_view kPasswordHash =
    "$2b$10$abcdefghijklmnopqrstuuYRlYDFzJgj2sgDz0aNqbUFQ1w5U.xi2";

// User ids unique to this process, so the cache entries "user-<id>" of tests that share the
// test run's Redis never meet.
inline std::int64_t freshUserID() {
  static std::atomic<std::int64_t> next{static_cast<std::int64_t>(::getpid()) * 100000};
  return ++next;
}

// Inserts an account into db (a TestDatabase or a SqlSession) and gives back its id. minutesAgo
// places created_at, which orders the user listing.
template <class Database>
std::int64_t insertUser(Database& db, const std::string& username, const std::string& role = "user",
                        bool active = true, int minutesAgo = 0) {
  const std::int64_t id = freshUserID();
  const bool inserted = db.exec(
      "INSERT INTO users (id, first_name, last_name, username, email, password, is_active, "
      "role_id, created_at) VALUES ($1::bigint, 'First ' || $2, 'Last', $2, $2 || "
      "'@example.com', convert_to($3, 'UTF8'), $4::boolean, (SELECT id FROM roles WHERE name = "
      "$5), now() - ($6 || ' minutes')::interval)",
      {std::to_string(id), username, std::string(kPasswordHash), active ? "true" : "false", role,
       std::to_string(minutesAgo)});
  EXPECT_TRUE(inserted) << "user " << username;
  return id;
}

// Inserts a password-reset request of userID valid for an hour and gives back its token, as the
// mailed link carries it.
inline std::string insertResetRequest(TestDatabase& db, std::int64_t userID) {
  std::string token = util::uuidV4().value();
  EXPECT_TRUE(db.exec(
      "INSERT INTO password_reset_requests (user_id, token, expiry) VALUES ($1::bigint, $2, "
      "now() + interval '1 hour')",
      {std::to_string(userID), util::sha256Hex(token)}))
      << "reset request of user " << userID;
  return token;
}

// Inserts a post of userID and gives back its id.
template <class Database>
std::int64_t insertPost(Database& db, std::int64_t userID, const std::string& title = "A title") {
  const auto id = db.queryValue(
      "INSERT INTO posts (content, title, user_id) VALUES ('Some content', $1, $2::bigint) "
      "RETURNING id",
      {title, std::to_string(userID)});
  EXPECT_TRUE(id.has_value());
  return id ? std::stoll(*id) : 0;
}

inline std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Signs exactly these claims with the server's secret.
inline std::string signClaims(const auth::Claims& claims, std::string_view secret = kSecret) {
  const auto authenticator =
      auth::NewJWTAuthenticator(std::string(secret), std::string(kAudience), std::string(kIssuer));
  auto token = authenticator->GenerateToken(claims);
  EXPECT_TRUE(token.ok()) << token.error().text();
  return token.ok() ? token.value() : std::string();
}

// The claims of an access token for the user with id, valid for ttl (negative: expired).
inline auth::Claims accessClaims(std::int64_t id, std::chrono::seconds ttl = 1h) {
  const std::int64_t now = nowSeconds();
  return auth::Claims{{"sub", id},       {"exp", now + ttl.count()}, {"iat", now},
                      {"nbf", now - 60}, {"aud", kAudience},         {"iss", kIssuer}};
}

inline std::string accessToken(std::int64_t id) {
  return signClaims(accessClaims(id));
}

inline HeaderList bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

// The reply's "data" member, or null when the body is not the data envelope.
inline boost::json::value dataOf(const HttpResponse& reply) {
  const auto body = parseJson(reply.body);
  if (!body || !body->is_object() || !body->as_object().contains("data")) {
    ADD_FAILURE() << "not a data envelope: " << reply.body;
    return nullptr;
  }
  return body->as_object().at("data");
}

// The reply's error text of {"error": text}, or empty.
inline std::string errorOf(const HttpResponse& reply) {
  const auto body = parseJson(reply.body);
  if (!body || !body->is_object() || !body->as_object().contains("error") ||
      !body->as_object().at("error").is_string())
    return {};
  return std::string(body->as_object().at("error").as_string());
}

// The server of one test: a database of its own and the binary started over it with the rate
// limit off and the given settings on top.
class ContentServer {
 public:
  explicit ContentServer(Environment extra = {}) : port_(freeTcpPort()) {
    Environment env = {{"DB_ADDR", db_.url()},
                       {"BASIC_AUTH_PASSWORD", "metrics-password"},
                       {"AUTH_TOKEN_SECRET", std::string(kSecret)},
                       {"AUTH_TOKEN_AUD", std::string(kAudience)},
                       {"AUTH_TOKEN_ISS", std::string(kIssuer)},
                       {"RATE_LIMITER_ENABLED", "false"},
                       {"ADDR", "127.0.0.1:" + std::to_string(port_)}};
    for (auto& [name, value] : extra)
      env[name] = value;
    process_ = std::make_unique<ServerProcess>(std::move(env));
    ready_ = db_.ok() && process_->waitForPort(port_, kStartTimeout);
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  TestDatabase& db() { return db_; }
  ServerProcess& process() { return *process_; }

  // One request as the user with id (0: without a token).
  HttpResponse call(std::string_view method, std::string_view target, std::int64_t asUser = 0,
                    std::string_view body = {}) {
    HeaderList headers = {{"Content-Type", "application/json"}};
    if (asUser != 0)
      headers = bearer(accessToken(asUser));
    return request(port_, method, target, body, headers);
  }

  // The structured log lines with message msg, once there are at least count of them (all there
  // are after kLogTimeout otherwise).
  std::vector<boost::json::object> logLines(std::string_view msg, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kLogTimeout;
    for (;;) {
      std::vector<boost::json::object> found;
      for (auto& line : jsonLines(process_->stderrText())) {
        if (line.contains("msg") && line.at("msg").is_string() && line.at("msg").as_string() == msg)
          found.push_back(std::move(line));
      }
      if (found.size() >= count || std::chrono::steady_clock::now() > deadline)
        return found;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The "error" field of the count-th log line with message msg (1-based), or a note when the
  // line never came.
  std::string logError(std::string_view msg, std::size_t count) {
    const auto lines = logLines(msg, count);
    if (lines.size() < count)
      return "<no log line " + std::to_string(count) + " of \"" + std::string(msg) + "\">";
    const auto& line = lines[count - 1];
    return line.contains("error") && line.at("error").is_string()
               ? std::string(line.at("error").as_string())
               : std::string("<no error field>");
  }

 private:
  TestDatabase db_;
  int port_;
  std::unique_ptr<ServerProcess> process_;
  bool ready_ = false;
};

}  // namespace quorvia::testing::content
