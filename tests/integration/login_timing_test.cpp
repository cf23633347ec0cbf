// Log-in through the real server takes about as long whether or not the e-mail names an active
// account, so that its timing tells nobody which addresses are registered; the replies stay
// those of a refused log-in.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "integration/content_fixture.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
constexpr double kMostRatio = 2.0;

Clock::duration median(std::vector<Clock::duration> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double microseconds(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

TEST(LogInTiming, UnknownAndInactiveAddressesCostWhatAWrongPasswordCosts) {
  ContentServer server(Environment{{"REDIS_ENABLED", "false"}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  insertUser(server.db(), "known");
  insertUser(server.db(), "dormant", "user", /*active=*/false);

  struct Kind {
    std::string name;
    std::string email;
    std::vector<Clock::duration> times;
  };
  std::vector<Kind> kinds = {{"wrong password", "known@example.com", {}},
                             {"unknown e-mail", "nobody@example.com", {}},
                             {"inactive account", "dormant@example.com", {}}};
  // The kinds take turns, so that a slow moment of the machine falls on all of them alike.
  for (int round = 0; round < kRounds; ++round) {
    for (Kind& kind : kinds) {
      SCOPED_TRACE(kind.name);
      const std::string body = R"({"email":")" + kind.email + R"(","password":"Wrong-pass1"})";
      const auto sent = Clock::now();
      const HttpResponse reply = request(server.port(), "POST", "/v1/authentication/token", body,
                                         {{"Content-Type", "application/json"}});
      kind.times.push_back(Clock::now() - sent);
      ASSERT_EQ(reply.status, 401) << reply.body;
      EXPECT_EQ(reply.body, "{\"error\":\"unauthorized\"}\n");
    }
  }

  std::vector<double> medians;
  for (const Kind& kind : kinds) {
    medians.push_back(microseconds(median(kind.times)));
    RecordProperty(kind.name + " median us", static_cast<int>(medians.back()));
  }
  const auto [fastest, slowest] = std::minmax_element(medians.begin(), medians.end());
  EXPECT_LE(*slowest, kMostRatio * *fastest)
      << "medians: wrong password " << medians[0] << " us, unknown e-mail " << medians[1]
      << " us, inactive account " << medians[2] << " us";
}

}  // namespace
}  // namespace quorvia::testing::content
