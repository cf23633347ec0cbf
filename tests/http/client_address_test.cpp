// Client addresses: the one text under which a client is counted, the peer's address without
// its port, and the lists of proxies whose forwarding headers count.

#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/address_ranges.hpp"

namespace quorvia::http {
namespace {

// Different spellings of one address must give the same text, or one client would be counted as
// several. No value means that the text is not a bare address: a port, brackets, a zone, a host
// name or an octet above 255 is refused, not stripped.
TEST(ClientAddress, OneTextPerAddress) {
  // In ::FFFF:c000:0201 the last two groups are the bytes c0 00 02 01, which is 192.0.2.1. The
  // ffff group before them marks a mapped IPv4 address; without it the result stays IPv6.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"203.0.113.9", "203.0.113.9"},
      {"::1", "::1"},
      {"0000:0000::0001", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:0:0:0:A", "2001:db8::a"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},  // the longer run of zeros is compressed
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"::c000:201", "::192.0.2.1"},  // IPv4-compatible, not mapped: an IPv6 address
      {"", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"203.0.113.9:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"localhost", std::nullopt},
      {"256.0.0.1", std::nullopt},
  };
  for (const auto& [text, canonical] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(canonicalAddress(text), canonical);
  }
}

// The brackets around an IPv6 host go as well, which leaves a form that canonicalAddress accepts.
TEST(ClientAddress, PeerHostDropsThePort) {
  EXPECT_EQ(peerHost("127.0.0.1:54222"), "127.0.0.1");
  EXPECT_EQ(peerHost("[2001:db8::1]:8080"), "2001:db8::1");
  EXPECT_EQ(peerHost("[::1]:1"), "::1");
}

TEST(AddressRanges, ReadsAddressesAndRangesOfBothFamilies) {
  // Blanks around an entry are ignored, and a plain address stands for itself alone.
  const auto set = AddressRanges::parse(
      " 10.0.0.0/8,192.0.2.7 , 2001:db8::/32,::1, 198.51.100.9/30,fd00::1/128");
  ASSERT_TRUE(set) << set.error().text();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"::ffff:192.0.2.7", true},  // the same address, mapped
      {"198.51.100.8", true},      // host bits of a range are ignored: 198.51.100.8/30
      {"198.51.100.11", true},
      {"198.51.100.12", false},
      {"2001:db8:ffff::1", true},
      {"2001:db9::", false},
      {"::1", true},
      {"::2", false},
      {"fd00::1", true},
      {"fd00::2", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& [address, inside] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(set->contains(address), inside);
  }
}

TEST(AddressRanges, EmptyListIsTheEmptySetAndBadEntriesAreNamed) {
  // A list that is blank as a whole is valid and matches nothing, unlike a blank entry beside a
  // comma, which is refused below.
  for (const std::string blank : {"", "  "}) {
    const auto set = AddressRanges::parse(blank);
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->empty());
    EXPECT_FALSE(set->contains("127.0.0.1"));
  }
  // A prefix length of 0 leaves no bits to compare, so each entry takes in its whole family.
  const auto everything = AddressRanges::parse("0.0.0.0/0,::/0");
  ASSERT_TRUE(everything);
  EXPECT_TRUE(everything->contains("203.0.113.1"));
  EXPECT_TRUE(everything->contains("2001:db8::1"));

  // Each list with the text its error must contain: the offending entry, not the whole list, and a
  // pair of quotes for an empty one, which a trailing comma also makes. Prefix lengths end at 32
  // and 128, and blanks inside an entry are not trimmed.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"::/129", "::/129"},
      {"10.0.0.0/", "10.0.0.0/"},
      {"10.0.0.0/-1", "10.0.0.0/-1"},
      {"10.0.0.0/8/8", "10.0.0.0/8/8"},
      {"10.0.0.0/ 8", "10.0.0.0/ 8"},
      {"127.0.0.1, proxy.example", "proxy.example"},
      {"10.0.0.1,,10.0.0.2", "\"\""},
      {"10.0.0.1,", "\"\""},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"10.0.0.1 10.0.0.2", "10.0.0.1 10.0.0.2"},
  };
  for (const auto& [list, named] : bad) {
    SCOPED_TRACE(list);
    const auto set = AddressRanges::parse(list);
    ASSERT_FALSE(set);
    // Looks for the entry anywhere in the message, so the wording around it may change.
    EXPECT_NE(set.error().text().find(named), std::string::npos) << set.error().text();
  }
}

}  // namespace
}  // namespace quorvia::http
