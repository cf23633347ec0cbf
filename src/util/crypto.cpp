#include "util/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace quorvia::util {
namespace {

constexpr std::size_t kSha256Size = 32;
constexpr char kHexDigits[] = "0123456789abcdef";

// Empty inputs are passed as a valid pointer of length zero: to OpenSSL a null key can mean "no
// key given" rather than "the empty key".
const unsigned char kEmpty = 0;

const unsigned char* bytesOf(std::string_view text) {
  return text.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(text.data());
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

void appendHex(std::string& out, const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0x0f];
  }
}

}  // namespace

std::string hmacSha256(std::string_view key, std::string_view data) {
  if (key.size() > static_cast<std::size_t>(INT_MAX))
    fail("HMAC-SHA256 (key too long)");
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), bytesOf(key), static_cast<int>(key.size()), bytesOf(data), data.size(),
           mac.data(), &size) == nullptr ||
      size != kSha256Size) {
    fail("HMAC-SHA256");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), size);
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytesOf(data), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != kSha256Size) {
    fail("SHA-256");
  }
  std::string out;
  out.reserve(2 * kSha256Size);
  appendHex(out, digest.data(), size);
  return out;
}

std::string uuidV4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    fail("RAND_bytes");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 10xx (RFC 4122)
  std::string out;
  out.reserve(36);
  appendHex(out, bytes.data(), 4);
  out += '-';
  appendHex(out, bytes.data() + 4, 2);
  out += '-';
  appendHex(out, bytes.data() + 6, 2);
  out += '-';
  appendHex(out, bytes.data() + 8, 2);
  out += '-';
  appendHex(out, bytes.data() + 10, 6);
  return out;
}

}  // namespace quorvia::util
