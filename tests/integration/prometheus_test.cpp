// GET /v1/metrics through the real server: basic authentication, requests counted by route
// pattern (never the raw path), every figure present, and a scrape that promtool accepts.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_sendgrid.hpp"
#include "support/suite_server.hpp"
#include "support/testing.hpp"
#include "util/base64.hpp"

namespace quorvia::testing {
namespace {

// Both the server's environment and the header built by scrape() use this constant, so the two
// can't drift apart.
const std::string kPassword = "scrape-password";

class Scrape : public SuiteServerTest<Scrape> {
 public:
  // The open connection limit of 7 set here comes back as quorvia_db_max_open_connections in the
  // scrape, so the two numbers must change together. With the limiter off, no request of these
  // tests is turned away with a 429 that would upset the counts.
  static Environment environment() {
    // Lives as long as the suite's server; the process ends soon after.
    static FakeSendGrid* sendGrid = new FakeSendGrid();
    return {{"BASIC_AUTH_PASSWORD", kPassword},
            {"AUTH_TOKEN_SECRET", "token-secret"},
            {"DB_MAX_OPEN_CONNS", "7"},
            {"RATE_LIMITER_ENABLED", "false"},
            {"FROM_EMAIL", "noreply@quorvia.test"},
            {"SENDGRID_BASE_URL", sendGrid->baseURL()}};
  }

 protected:
  static HttpResponse scrape() {
    return request(port(), "GET", "/v1/metrics", "",
                   {{"Authorization", "Basic " + util::base64Encode("admin:" + kPassword)}});
  }
};

// The value of the sample that begins with selector ("name" or "name{labels}"), or nullopt.
std::optional<std::string> sample(const std::string& text, const std::string& selector) {
  // The newline ties the match to the start of a line, which keeps HELP and TYPE lines out. The
  // space ends the selector, so a bare name matches neither a longer name nor a sample with
  // labels. The text must therefore start with a newline, or its first line is never found.
  const std::string prefix = "\n" + selector + " ";
  const auto at = text.find(prefix);
  if (at == std::string::npos)
    return std::nullopt;
  const auto start = at + prefix.size();
  // On a last line without a newline, find gives npos and the length stays huge, so substr stops
  // at the end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

// The counts are exact totals since the server started, so an earlier test that asks for the same
// routes would break them. The test below also requests /v1/health and has to stay after this one.
TEST_F(Scrape, CountsRequestsByRoutePatternBehindBasicAuthentication) {
  const HttpResponse refused = request(port(), "GET", "/v1/metrics");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("WWW-Authenticate"), R"(Basic realm="restricted", charset="UTF-8")");

  // Each request has a different query string, yet all three must land in the one /v1/health
  // series.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(request(port(), "GET", "/v1/health?probe=" + std::to_string(i)).status, 200);
  // Refused before a route inside the group is chosen, this counts under the group's prefix,
  // /v1/posts.
  EXPECT_EQ(request(port(), "GET", "/v1/posts/424242").status, 401);  // the group's token check
  EXPECT_EQ(request(port(), "GET", "/v1/nowhere/313131").status, 404);
  // The single mail attempt expected below comes from this registration.
  const HttpResponse registered = request(
      port(), "POST", "/v1/authentication/register",
      R"({"first_name":"Ada","last_name":"L","username":"scraped","email":"scraped@example.com","password":"Secret1!"})",
      {{"Content-Type", "application/json"}});
  ASSERT_EQ(registered.status, 201) << registered.body;

  const HttpResponse reply = scrape();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string text = "\n" + reply.body;

  // Samples are found by plain text, so the labels must stand in the order in which the server
  // writes them.
  const auto requests = [](std::string route, std::string method, std::string status) {
    return "quorvia_http_requests_total{route=\"" + route + "\",method=\"" + method +
           "\",status=\"" + status + "\"}";
  };
  const std::vector<std::pair<std::string, std::string>> expected = {
      {requests("/v1/health", "GET", "200"), "3"},
      {requests("/v1/posts", "GET", "401"), "1"},
      {requests("unmatched", "GET", "404"), "1"},
      {requests("/v1/authentication/register", "POST", "201"), "1"},
      {requests("/v1/metrics", "GET", "401"), "1"},
      {"quorvia_http_request_duration_seconds_count{route=\"/v1/health\"}", "3"},
      {"quorvia_http_requests_in_flight", "1"},  // the scrape itself
      {"quorvia_db_max_open_connections", "7"},
      {"quorvia_mail_attempts_total", "1"},
      {"quorvia_mail_retries_total", "0"},
      {"quorvia_mail_failures_total", "0"},
  };
  // A missing sample is nullopt, which never equals a string, so it fails here without being
  // dereferenced.
  for (const auto& [selector, value] : expected)
    EXPECT_EQ(sample(text, selector), value) << selector << "\n" << text;
  for (const char* raw : {"424242", "313131", "probe="})
    EXPECT_EQ(text.find(raw), std::string::npos) << raw;

  // Every figure, with its help and type.
  for (const char* family :
       {"quorvia_db_open_connections", "quorvia_db_in_use_connections",
        "quorvia_db_idle_connections", "quorvia_db_waits_total", "quorvia_db_wait_seconds_total",
        "quorvia_db_max_idle_closed_total", "quorvia_db_max_idle_time_closed_total",
        "quorvia_db_max_lifetime_closed_total", "quorvia_user_cache_hits_total",
        "quorvia_user_cache_misses_total", "quorvia_user_cache_errors_total",
        "quorvia_rate_limit_refusals_total", "quorvia_log_dropped_lines_total",
        "quorvia_access_log_dropped_lines_total", "quorvia_password_hash_queue_length",
        "quorvia_password_hash_rejected_total", "process_resident_memory_bytes", "process_threads",
        "process_open_fds"}) {
    SCOPED_TRACE(family);
    EXPECT_NE(text.find("\n# HELP " + std::string(family) + " "), std::string::npos);
    EXPECT_NE(text.find("\n# TYPE " + std::string(family) + " "), std::string::npos);
    // Only a sample without labels satisfies this, since sample() wants a space right after the
    // name.
    EXPECT_TRUE(sample(text, family).has_value());
  }
  // A missing sample becomes 0 and fails the comparison instead of throwing.
  EXPECT_GT(std::stod(sample(text, "process_resident_memory_bytes").value_or("0")), 1e6);
}

TEST_F(Scrape, PromtoolAcceptsTheScrape) {
  // A machine without promtool fails the test rather than skipping it.
  ASSERT_EQ(std::system("command -v promtool >/dev/null"), 0)
      << "promtool not found; scripts/install-deps installs it (Debian's prometheus package)";
  // Requests of several kinds first, so every family has samples.
  ASSERT_EQ(request(port(), "GET", "/v1/health").status, 200);
  ASSERT_EQ(request(port(), "GET", "/v1/missing").status, 404);
  const HttpResponse reply = scrape();
  ASSERT_EQ(reply.status, 200);

  TempDir dir;
  const auto input = dir.path() / "scrape.txt";
  const auto output = dir.path() / "promtool.txt";
  // The temporary stream closes at the end of this statement, so the whole scrape is on disk
  // before promtool reads it.
  std::ofstream(input) << reply.body;
  const std::string command =
      "promtool check metrics < '" + input.string() + "' > '" + output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  const std::string findings((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << findings << "\n" << reply.body;
  // Promtool must also stay silent: any output fails the test, even with an exit status of 0.
  EXPECT_EQ(findings, "") << reply.body;
}

}  // namespace
}  // namespace quorvia::testing
