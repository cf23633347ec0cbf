/*
 * Answers the health route with a constant "ok", the environment name and the version; no database
 * or cache is asked, so the reply shows only that the process serves requests.
 */
#include "api/api.hpp"
#include "api/version.hpp"

namespace quorvia::api {
namespace {

// Members in name order.
struct HealthData {
  std::string_view env;
  std::string_view status;
  std::string_view version;
  static constexpr std::string_view recordName = "health";
  static constexpr auto fields() {
    return std::tuple{util::field("Env", "env", &HealthData::env),
                      util::field("Status", "status", &HealthData::status),
                      util::field("Version", "version", &HealthData::version)};
  }
};

}  // namespace

boost::asio::awaitable<void> api::healthCheckHandler(http::Request& r, http::Response& w) {
  // Values are matched by position: all three members are string views, so a swapped order would
  // still compile.
  const HealthData data{config.env, "ok", kVersion};
  respond(w, r, 200, data);
  co_return;
}

}  // namespace quorvia::api
