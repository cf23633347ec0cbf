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

// One request for realIP() and the exact text expected back; nullopt means that the request yields
// no address at all.
struct Case {
  std::string name;
  // Kept in list order, and the precedence cases name the lower-ranking header first, so a lookup
  // that simply took the first forwarding header of the request would fail them.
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

// What the layer leaves: the remote address (forwarded as written, or the connection's with its
// port) and the client address (without a port, in canonical text), with every peer believed
// and with a list of trusted proxies.
TEST(RealIP, LayerSetsTheRemoteAndTheClientAddress) {
  struct LayerCase {
    std::string name;
    std::string trusted;  // TRUSTED_PROXIES
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remoteAddr;
    // Differs from remoteAddr where the spelling does: "2001:DB8:0::1" becomes "2001:db8::1", and
    // "[2001:db8::7]:443" loses its brackets and port.
    std::string clientAddr;
  };
  const std::string forwarded = "X-Forwarded-For";
  // The IPv6 ranges are told apart within the prefix: 2001:db8:1::1 has 1 as its third group where
  // 2001:db8::/64 has 0, so its header is ignored, while 2001:db8::99 differs only after the first
  // 64 bits and is believed.
  const std::vector<LayerCase> cases = {
      {"forwarded",
       "",
       "127.0.0.1:50000",
       {{forwarded, "203.0.113.9, 10.0.0.1"}},
       "203.0.113.9",
       "203.0.113.9"},
      {"forwarded IPv6 in canonical text",
       "",
       "127.0.0.1:50000",
       {{"X-Real-IP", "2001:DB8:0::1"}},
       "2001:DB8:0::1",
       "2001:db8::1"},
      {"forwarded IPv4-mapped",
       "",
       "127.0.0.1:50000",
       {{"X-Real-IP", "::ffff:192.0.2.1"}},
       "::ffff:192.0.2.1",
       "192.0.2.1"},
      {"no address in the header",
       "",
       "127.0.0.1:50001",
       {{"X-Real-IP", "nonsense"}},
       "127.0.0.1:50001",
       "127.0.0.1"},
      {"no header, IPv6 peer", "", "[2001:db8::7]:443", {}, "[2001:db8::7]:443", "2001:db8::7"},
      {"trusted peer",
       "10.0.0.0/8, 192.0.2.1",
       "10.9.8.7:1234",
       {{forwarded, "203.0.113.9"}},
       "203.0.113.9",
       "203.0.113.9"},
      {"trusted single address",
       "10.0.0.0/8, 192.0.2.1",
       "192.0.2.1:1234",
       {{"True-Client-IP", "203.0.113.8"}},
       "203.0.113.8",
       "203.0.113.8"},
      {"untrusted peer",
       "10.0.0.0/8, 192.0.2.1",
       "192.0.2.2:1234",
       {{forwarded, "203.0.113.9"}},
       "192.0.2.2:1234",
       "192.0.2.2"},
      {"untrusted IPv6 peer",
       "10.0.0.0/8, 2001:db8::/64",
       "[2001:db8:1::1]:1234",
       {{"X-Real-IP", "203.0.113.9"}},
       "[2001:db8:1::1]:1234",
       "2001:db8:1::1"},
      {"trusted IPv6 peer",
       "2001:db8::/64",
       "[2001:db8::99]:1234",
       {{"X-Real-IP", "203.0.113.9"}},
       "203.0.113.9",
       "203.0.113.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trusted = AddressRanges::parse(c.trusted);
    // Fatal, since the parsed ranges are dereferenced below.
    ASSERT_TRUE(trusted);
    Request seen;
    // Stands in for the rest of the chain and copies the addresses as the next handler sees them,
    // after the layer has set them.
    const Handler record = [&](Request& r, Response&) -> boost::asio::awaitable<void> {
      seen.remoteAddr = r.remoteAddr;
      seen.clientAddr = r.clientAddr;
      co_return;
    };
    auto r = makeRequest("GET", "/", c.headers, c.peer);
    callHandler(RealIP(*trusted)(record), r);
    EXPECT_EQ(seen.remoteAddr, c.remoteAddr);
    EXPECT_EQ(seen.clientAddr, c.clientAddr);
  }
}

}  // namespace
}  // namespace quorvia::http::middleware
