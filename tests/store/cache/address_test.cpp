/*
 * Pins how splitHostPort divides an address into host and port, and the exact error text for each
 * kind of address it refuses.
 */
#include "store/cache/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvia::store::cache {
namespace {

TEST(CacheAddress, SplitsHostAndPort) {
  struct Case {
    std::string addr;
    std::string host;
    int port;
  };
  // Ports 1 and 65535 are the ends of the accepted range. Brackets are stripped from an IPv6 host,
  // and an empty host before the colon becomes localhost.
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", 6379},
      {"redis.internal:1", "redis.internal", 1},
      {"[::1]:65535", "::1", 65535},
      {":6380", "localhost", 6380},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto split = splitHostPort(c.addr);
    ASSERT_TRUE(split.ok()) << split.error().text();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

TEST(CacheAddress, RefusesMalformedAddresses) {
  struct Case {
    std::string addr;
    std::string text;
  };
  // Each text repeats the address as given, so "localhost:" yields "localhost::", where the second
  // colon belongs to the message. An IPv6 address without brackets is refused because its colons
  // cannot be told from the port's.
  const Case cases[] = {
      {"localhost", "address localhost: missing port in address"},
      {"", "address : missing port in address"},
      {"localhost:", "address localhost:: invalid port"},
      {"localhost:0", "address localhost:0: invalid port"},
      {"localhost:65536", "address localhost:65536: invalid port"},
      {"localhost:63 79", "address localhost:63 79: invalid port"},
      {"localhost:+6379", "address localhost:+6379: invalid port"},
      {"::1:6379", "address ::1:6379: too many colons in address"},
      {"[::1:6379", "address [::1:6379: missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto split = splitHostPort(c.addr);
    ASSERT_FALSE(split.ok());
    EXPECT_EQ(split.error().text(), c.text);
  }
}

}  // namespace
}  // namespace quorvia::store::cache
