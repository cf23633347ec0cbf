#include "api/api.hpp"

namespace quorvia::api {

// Placeholders until roles and ownership can be checked: every request passes. The routes
// behind them are closed by the token middleware meanwhile.

http::Handler api::checkPostOwnership(std::string, http::Handler next) {
  return next;
}

http::Handler api::protectAdminRoutes(std::string, http::Handler next) {
  return next;
}

http::Handler api::checkProfileOwnership(http::Handler next) {
  return next;
}

}  // namespace quorvia::api
