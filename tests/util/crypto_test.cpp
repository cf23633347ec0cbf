// RAND_set_rand_method is deprecated for providers, but it is the one way to put a failing random
// source under this process's default context once that context has made its generator.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "util/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace quorvia::util {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

struct HmacCase {
  std::string name;
  std::string key;
  std::string data;
  std::string want;
};

// RFC 4231, test cases 1 to 4, 6 and 7 (case 5 checks a truncated MAC), and the empty key.
TEST(CryptoTest, HmacSha256MatchesKnownVectors) {
  std::string counting;
  for (char c = 0x01; c <= 0x19; ++c)
    counting += c;
  const std::vector<HmacCase> cases = {
      {"rfc4231-1", repeat('\x0b', 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231-2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231-3", repeat('\xaa', 20), repeat('\xdd', 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"rfc4231-4", counting, repeat('\xcd', 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"rfc4231-6 key longer than a block", repeat('\xaa', 131),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"rfc4231-7 key and data longer than a block", repeat('\xaa', 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // Each twice in a row and the whole table twice: a thread's context is reused while the key
  // stays and keyed again when it changes.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      for (int call = 0; call < 2; ++call) {
        const std::string mac = hmacSha256(c.key, c.data);
        EXPECT_EQ(mac.size(), 32U) << c.name;
        EXPECT_EQ(hex(mac), c.want) << c.name << ", round " << round << ", call " << call;
      }
    }
  }
}

TEST(CryptoTest, HmacSha256UsesKeyBytesAsTheyStand) {
  // A key with a NUL byte inside must not be cut short at it.
  const std::string withNul("ab\0cd", 5);
  EXPECT_NE(hmacSha256(withNul, "x"), hmacSha256("ab", "x"));
}

TEST(CryptoTest, Sha256HexMatchesKnownVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [data, want] : cases)
    EXPECT_EQ(sha256Hex(data), want) << data;
}

TEST(CryptoTest, UuidV4HasCanonicalFormVersionAndVariant) {
  const std::regex canonical(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) {
    const auto made = uuidV4();
    ASSERT_TRUE(made) << made.error().text();
    const std::string& id = made.value();
    ASSERT_TRUE(std::regex_match(id, canonical)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
}

// A random source that fails every call, as OpenSSL's does when its entropy source gives out,
// installed for the guard's lifetime.
class FailingRandomSource {
 public:
  FailingRandomSource() {
    method_.bytes = [](unsigned char*, int) { return 0; };
    method_.status = [] { return 0; };
    RAND_set_rand_method(&method_);
  }
  ~FailingRandomSource() { RAND_set_rand_method(RAND_OpenSSL()); }
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  RAND_METHOD method_{};
};

// The failure comes back as a value (the caller answers its one request), leaves no error
// behind in the thread's OpenSSL queue, and the next call after the source recovers succeeds.
TEST(CryptoTest, UuidV4GivesBackAFailingRandomSource) {
  {
    FailingRandomSource failing;
    for (int call = 0; call < 2; ++call) {
      const auto made = uuidV4();
      ASSERT_FALSE(made) << "call " << call << ": " << made.value();
      EXPECT_TRUE(made.error().text().starts_with("random source failed")) << made.error().text();
      EXPECT_EQ(ERR_peek_error(), 0UL) << "call " << call;
    }
  }
  const auto recovered = uuidV4();
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(recovered.value().size(), 36U);
}

}  // namespace
}  // namespace quorvia::util
