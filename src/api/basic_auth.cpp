#include <string>

#include "api/api.hpp"
#include "api/authorization.hpp"
#include "util/base64.hpp"
#include "util/constant_time.hpp"

namespace quorvia::api {

// The credential is "user:password" in standard base64; the password may hold colons, as only
// the first one separates. Both parts are compared in constant time, and both always, so the
// timing tells nothing about which one was wrong.
http::Middleware api::BasicAuthMiddleware() {
  return [this](http::Handler next) -> http::Handler {
    return [this, next = std::move(next)](http::Request& r,
                                          http::Response& w) -> boost::asio::awaitable<void> {
      const std::string_view header = r.header("Authorization");
      if (header.empty()) {
        unauthorizedBasicError(w, r, util::Error::New("missing Authorization header"));
        co_return;
      }
      const auto parts = splitAuthorization(header);
      if (!parts || parts->scheme != "Basic") {
        unauthorizedBasicError(w, r, util::Error::New("invalid Authorization header"));
        co_return;
      }
      std::size_t badByte = 0;
      const auto decoded = util::base64Decode(parts->credential, &badByte);
      if (!decoded) {
        unauthorizedBasicError(
            w, r, util::Error::New("illegal base64 data at input byte " + std::to_string(badByte)));
        co_return;
      }
      const auto colon = decoded->find(':');
      const std::string_view credential = *decoded;
      const std::string_view user = credential.substr(0, colon);
      const std::string_view password =
          colon == std::string_view::npos ? std::string_view() : credential.substr(colon + 1);
      const bool userMatches = util::constantTimeEqual(user, config.auth.basic.username);
      const bool passwordMatches = util::constantTimeEqual(password, config.auth.basic.password);
      if (colon == std::string_view::npos || !userMatches || !passwordMatches) {
        unauthorizedBasicError(w, r, util::Error::New("invalid credentials"));
        co_return;
      }
      co_await next(r, w);
    };
  };
}

}  // namespace quorvia::api
