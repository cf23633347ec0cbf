#include "api/api.hpp"
#include "api/version.hpp"

namespace quorvia::api {
namespace {

// Members in name order.
struct healthData {
  std::string_view env;
  std::string_view status;
  std::string_view version;
  static constexpr std::string_view recordName = "health";
  static constexpr auto fields() {
    return std::tuple{util::field("Env", "env", &healthData::env),
                      util::field("Status", "status", &healthData::status),
                      util::field("Version", "version", &healthData::version)};
  }
};

}  // namespace

boost::asio::awaitable<void> api::healthCheckHandler(http::Request& r, http::Response& w) {
  const healthData data{config.env, "ok", kVersion};
  if (auto err = jsonResponse(w, 200, data))
    internalServerError(w, r, err);
  co_return;
}

}  // namespace quorvia::api
