// The real client address: which forwarding header counts, and which values are addresses.

#include "http/middleware/real_ip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/handler_call.hpp"

namespace quorvia::http::middleware {
namespace {

using testing::callHandler;
using testing::makeRequest;

// Gives header lists to realIP(), which returns an address or nothing, and then checks the layer
// that stores the result in remoteAddr before calling the next handler. A header is chosen first
// and its value is checked second, so a bad value in the chosen header yields nothing instead of
// moving on to the next one. When there is no result, the connection's own address stays.
struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> ip;
};

TEST(RealIP, TakesTheFirstPresentForwardingHeaderWhenItIsAnAddress) {
  const std::vector<Case> cases = {
      {"no header", {}, std::nullopt},
      {"True-Client-IP", {{"True-Client-IP", "203.0.113.9"}}, "203.0.113.9"},
      {"X-Real-IP, IPv6", {{"X-Real-IP", "2001:db8::1"}}, "2001:db8::1"},
      {"X-Forwarded-For, first of two",
       {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}},
       "203.0.113.9"},
      {"X-Forwarded-For without space",
       {{"X-Forwarded-For", "203.0.113.9,10.0.0.1"}},
       "203.0.113.9"},
      {"True-Client-IP before the others",
       {{"X-Forwarded-For", "198.51.100.1"},
        {"X-Real-IP", "198.51.100.2"},
        {"True-Client-IP", "198.51.100.3"}},
       "198.51.100.3"},
      {"X-Real-IP before X-Forwarded-For",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "198.51.100.2"}},
       "198.51.100.2"},
      {"an empty header counts as absent",
       {{"True-Client-IP", ""}, {"X-Forwarded-For", "198.51.100.1"}},
       "198.51.100.1"},
      {"an invalid first value is not passed over",
       {{"X-Real-IP", "not-an-ip"}, {"X-Forwarded-For", "198.51.100.1"}},
       std::nullopt},
      {"IPv4-mapped IPv6", {{"X-Real-IP", "::ffff:192.0.2.1"}}, "::ffff:192.0.2.1"},
      {"space before the comma", {{"X-Forwarded-For", "203.0.113.9 , 10.0.0.1"}}, std::nullopt},
      {"with port", {{"X-Real-IP", "203.0.113.9:80"}}, std::nullopt},
      {"IPv6 zone", {{"X-Real-IP", "fe80::1%eth0"}}, std::nullopt},
      {"three parts", {{"X-Real-IP", "10.0.1"}}, std::nullopt},
      {"out of range", {{"X-Real-IP", "256.0.0.1"}}, std::nullopt},
      {"host name", {{"True-Client-IP", "localhost"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = makeRequest("GET", "/", c.headers);
    EXPECT_EQ(realIP(r), c.ip);
  }
}

TEST(RealIP, LayerReplacesTheRemoteAddressOnlyWithAnAddress) {
  std::string seen;
  const Handler record = [&](Request& r, Response&) -> boost::asio::awaitable<void> {
    seen = r.remoteAddr;
    co_return;
  };
  const Handler layer = RealIP()(record);

  // The original address carries a port and its replacement does not, so handlers behind this
  // layer can meet both forms.
  auto forwarded =
      makeRequest("GET", "/", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}, "127.0.0.1:50000");
  callHandler(layer, forwarded);
  EXPECT_EQ(seen, "203.0.113.9");

  // The port differs from the first request's, so a value left over in seen could not pass for
  // this one.
  auto invalid = makeRequest("GET", "/", {{"X-Real-IP", "nonsense"}}, "127.0.0.1:50001");
  callHandler(layer, invalid);
  EXPECT_EQ(seen, "127.0.0.1:50001");
}

}  // namespace
}  // namespace quorvia::http::middleware
