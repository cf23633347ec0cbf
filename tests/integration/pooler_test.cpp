// Three server instances over one PgBouncer in transaction pooling mode, whose server
// connections are fewer than the instances may open: each statement may meet another server
// connection than the one before it. With DB_PREPARED_STATEMENTS=false the accounts, posts,
// comments and the version check of concurrent edits work through it, and so does a flood of
// log-ins.

#include <algorithm>
#include <future>
#include <regex>

#include "integration/content_fixture.hpp"
#include "support/fake_sendgrid.hpp"
#include "support/own_pgbouncer.hpp"
#include "support/sql_session.hpp"

namespace quorvia::testing::content {
namespace {

constexpr std::size_t kInstances = 3;
constexpr int kPoolerConnections = 4;  // below the instances' 3 x 10
constexpr std::string_view kPassword = "Pooled-Pass1";

// A fleet of instances whose database is reached through one PgBouncer.
class PooledFleet {
 public:
  PooledFleet() : pooler_(testServers().pgPort, kPoolerConnections) {
    const Environment env = {{"DB_ADDR", pooler_.through(db_.url())},
                             {"DB_PREPARED_STATEMENTS", "false"},
                             {"DB_MAX_OPEN_CONNS", "10"},
                             {"BASIC_AUTH_PASSWORD", "metrics-password"},
                             {"AUTH_TOKEN_SECRET", std::string(kSecret)},
                             {"AUTH_TOKEN_AUD", std::string(kAudience)},
                             {"AUTH_TOKEN_ISS", std::string(kIssuer)},
                             {"RATE_LIMITER_ENABLED", "false"},
                             {"SENDGRID_BASE_URL", sendGrid_.baseURL()},
                             {"FRONTEND_URL", "http://front.example"}};
    ready_ = db_.ok() && pooler_.ready();
    for (std::size_t i = 0; i < kInstances && ready_; ++i) {
      ports_.push_back(freeTcpPort());
      Environment own = env;
      own["ADDR"] = "127.0.0.1:" + std::to_string(ports_.back());
      instances_.push_back(std::make_unique<ServerProcess>(std::move(own)));
      ready_ = instances_.back()->waitForPort(ports_.back(), kStartTimeout) &&
               instances_.back()->waitForStderr("database connection established", 5s);
    }
  }

  bool ready() const { return ready_; }
  TestDatabase& db() { return db_; }
  FakeSendGrid& sendGrid() { return sendGrid_; }
  // Instance n modulo the fleet's size, so consecutive steps go to different instances.
  int port(std::size_t n) const { return ports_[n % kInstances]; }

  HttpResponse call(std::size_t n, std::string_view method, std::string_view target,
                    std::string_view body = {}, const std::string& token = {}) {
    HeaderList headers = {{"Content-Type", "application/json"}};
    if (!token.empty())
      headers = bearer(token);
    return request(port(n), method, target, body, headers);
  }

  // Every instance's standard error, for failure messages and log checks.
  std::string logs() const {
    std::string all;
    for (const auto& instance : instances_)
      all += instance->stderrText();
    return all + "--- PgBouncer:\n" + pooler_.logText();
  }

 private:
  TestDatabase db_;
  FakeSendGrid sendGrid_;
  OwnPgBouncer pooler_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<ServerProcess>> instances_;
  bool ready_ = false;
};

// The token of the link to path in the latest mail.
std::string mailedToken(FakeSendGrid& sendGrid, const std::string& path) {
  const auto mails = sendGrid.requests();
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::string& text = mails.empty() ? std::string() : mails.back().body;
  const auto at = text.find(path);
  std::smatch found;
  if (at == std::string::npos ||
      !std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), found, uuid)) {
    ADD_FAILURE() << "no link " << path << " in the latest mail";
    return {};
  }
  return found.str();
}

std::string field(const HttpResponse& reply, std::string_view key) {
  const auto data = dataOf(reply);
  return data.is_object() && data.as_object().contains(key) && data.as_object().at(key).is_string()
             ? std::string(data.as_object().at(key).as_string())
             : std::string();
}

std::int64_t number(const HttpResponse& reply, std::string_view key) {
  const auto data = dataOf(reply);
  return data.is_object() && data.as_object().contains(key)
             ? data.as_object().at(key).to_number<std::int64_t>()
             : 0;
}

std::string logIn(const std::string& email, std::string_view password) {
  return R"({"email":")" + email + R"(","password":")" + std::string(password) + R"("})";
}

TEST(Pooler, AccountsPostsCommentsAndVersionsThroughPgBouncerInTransactionMode) {
  PooledFleet fleet;
  ASSERT_TRUE(fleet.ready()) << fleet.logs();
  std::size_t n = 0;  // each step on the next instance

  // An account: registered, activated, logged in, refreshed, its password reset.
  const auto registered =
      fleet.call(n++, "POST", "/v1/authentication/register",
                 R"({"first_name":"Pat","last_name":"Pool","username":"pat","email":)"
                 R"("pat@example.com","password":")" +
                     std::string(kPassword) + R"("})");
  ASSERT_EQ(registered.status, 201) << registered.body << fleet.logs();
  const std::int64_t pat = number(registered, "id");
  const auto activated =
      fleet.call(n++, "PUT", "/v1/users/activate/" + mailedToken(fleet.sendGrid(), "/confirm/"));
  ASSERT_EQ(activated.status, 204) << activated.body;
  const auto token =
      fleet.call(n++, "POST", "/v1/authentication/token", logIn("pat@example.com", kPassword));
  ASSERT_EQ(token.status, 201) << token.body;
  std::string access = field(token, "token");
  const auto refreshed =
      fleet.call(n++, "POST", "/v1/authentication/refresh", {}, field(token, "refresh_token"));
  EXPECT_EQ(refreshed.status, 201) << refreshed.body;
  const auto me = fleet.call(n++, "PATCH", "/v1/users/me", R"({"first_name":"Patricia"})", access);
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(number(me, "id"), pat);
  EXPECT_EQ(field(fleet.call(n++, "GET", "/v1/users/me", {}, access), "first_name"), "Patricia");
  ASSERT_EQ(
      fleet
          .call(n++, "POST", "/v1/authentication/forgot-password", R"({"email":"pat@example.com"})")
          .status,
      201);
  const auto reset = fleet.call(
      n++, "PUT", "/v1/users/reset-password/" + mailedToken(fleet.sendGrid(), "/reset-password/"),
      R"({"new_password":"Pooled-Pass2","new_password_confirmation":"Pooled-Pass2"})");
  EXPECT_EQ(reset.status, 204) << reset.body;
  // The reset ended the tokens issued before it: go on with a new one.
  const auto relogged =
      fleet.call(n++, "POST", "/v1/authentication/token", logIn("pat@example.com", "Pooled-Pass2"));
  ASSERT_EQ(relogged.status, 201) << relogged.body;
  access = field(relogged, "token");

  // A post, edited, commented on and read back through other instances.
  const auto created = fleet.call(
      n++, "POST", "/v1/posts", R"({"title":"Pooled","content":"Text","tags":["a","b"]})", access);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string postID = std::to_string(number(created, "id"));
  const std::string target = "/v1/posts/" + postID;
  const auto edited = fleet.call(n++, "PATCH", target, R"({"title":"Edited"})", access);
  EXPECT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(number(edited, "version"), 1);
  const auto commented =
      fleet.call(n++, "POST", target + "/comments", R"({"content":"Hi"})", access);
  EXPECT_EQ(commented.status, 201) << commented.body;
  const auto read = fleet.call(n++, "GET", target, {}, access);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(field(read, "title"), "Edited");
  const auto comments = dataOf(read).as_object().at("comments");
  ASSERT_TRUE(comments.is_array());
  EXPECT_EQ(comments.as_array().size(), 1u);

  // Two concurrent edits of version 1 through two instances: a row lock held here makes both
  // read the post before either updates it. One raises the version, the other conflicts.
  auto locker = std::make_unique<SqlSession>(fleet.db().url());
  ASSERT_TRUE(locker->exec("BEGIN"));
  ASSERT_TRUE(locker->exec("SELECT 1 FROM posts WHERE id = " + postID + " FOR UPDATE"));
  std::vector<std::future<HttpResponse>> edits;
  for (std::size_t i = 0; i < 2; ++i) {
    edits.push_back(std::async(std::launch::async, [&, i] {
      return fleet.call(i, "PATCH", target, R"({"title":"Race )" + std::to_string(i) + R"("})",
                        access);
    }));
  }
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  std::optional<std::string> waiting;
  while (waiting != "2" && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
    waiting = fleet.db().queryValue(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock'");
  }
  ASSERT_TRUE(locker->exec("COMMIT"));
  locker.reset();
  EXPECT_EQ(waiting, "2");
  std::vector<int> statuses;
  for (auto& edit : edits)
    statuses.push_back(edit.get().status);
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  EXPECT_EQ(fleet.db().queryValue("SELECT version FROM posts WHERE id = " + postID), "2");

  // A flood of log-ins, twenty at once on each instance, each from a client of its own (as
  // behind a load balancer): one address alone gets only its share of the hashing queue.
  constexpr int kLogIns = 60;
  std::vector<std::future<int>> logIns;
  for (int i = 0; i < kLogIns; ++i) {
    logIns.push_back(std::async(std::launch::async, [&, i] {
      const HeaderList headers = {{"Content-Type", "application/json"},
                                  {"X-Real-IP", "10.0.0." + std::to_string(i + 1)}};
      return request(fleet.port(static_cast<std::size_t>(i)), "POST", "/v1/authentication/token",
                     logIn("pat@example.com", "Pooled-Pass2"), headers)
          .status;
    }));
  }
  int loggedIn = 0;
  for (auto& one : logIns)
    loggedIn += one.get() == 201;
  EXPECT_EQ(loggedIn, kLogIns) << fleet.logs();
  RecordProperty("log_ins_answered_201", loggedIn);

  // All of it went through the pooler's few server connections.
  const auto serverConnections = fleet.db().queryValue(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "pid <> pg_backend_pid()");
  EXPECT_LE(std::stoi(serverConnections.value_or("99")), kPoolerConnections);
  EXPECT_EQ(fleet.logs().find("prepared statement"), std::string::npos) << fleet.logs();
}

}  // namespace
}  // namespace quorvia::testing::content
