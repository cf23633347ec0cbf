#include "util/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace quorvia::util {
namespace {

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

// A thread's HMAC-SHA256 context with the key it was last given. OpenSSL's one-shot HMAC()
// looks the algorithm up and sets the key up on every call, which costs many times the hashing
// of a token; with the same key (the server's signing secret) the context only starts over.
class HmacContext {
 public:
  HmacContext() = default;
  HmacContext(const HmacContext&) = delete;
  HmacContext& operator=(const HmacContext&) = delete;
  ~HmacContext() {
    EVP_MAC_CTX_free(context_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // Ready for a message under key.
  EVP_MAC_CTX* start(std::string_view key) {
    if (context_ != nullptr && keyed_ && key == key_) {
      if (EVP_MAC_init(context_, nullptr, 0, nullptr) != 1)
        fail("HMAC-SHA256");
      return context_;
    }
    if (context_ == nullptr) {
      context_ = EVP_MAC_CTX_new(hmac());
      if (context_ == nullptr)
        fail("HMAC-SHA256");
    }
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    keyed_ = false;
    if (EVP_MAC_init(context_, bytesOf(key), key.size(), params) != 1)
      fail("HMAC-SHA256");
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.assign(key);
    keyed_ = true;
    return context_;
  }

 private:
  static EVP_MAC* hmac() {
    static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (algorithm == nullptr)
      fail("HMAC-SHA256");
    return algorithm;
  }

  EVP_MAC_CTX* context_ = nullptr;
  std::string key_;
  bool keyed_ = false;
};

}  // namespace

std::string hmacSha256(std::string_view key, std::string_view data) {
  thread_local HmacContext hmac;
  EVP_MAC_CTX* context = hmac.start(key);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t size = 0;
  if (EVP_MAC_update(context, bytesOf(data), data.size()) != 1 ||
      EVP_MAC_final(context, mac.data(), &size, mac.size()) != 1 || size != kSha256Size) {
    fail("HMAC-SHA256");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), size);
}

std::array<unsigned char, kSha256Size> sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytesOf(data), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != kSha256Size) {
    fail("SHA-256");
  }
  std::array<unsigned char, kSha256Size> out{};
  std::copy_n(digest.begin(), kSha256Size, out.begin());
  return out;
}

std::string sha256Hex(std::string_view data) {
  const auto digest = sha256(data);
  std::string out;
  out.reserve(2 * kSha256Size);
  appendHex(out, digest.data(), digest.size());
  return out;
}

std::string sha1Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytesOf(data), data.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1 ||
      size != 20) {
    fail("SHA-1");
  }
  std::string out;
  out.reserve(std::size_t{2} * size);
  appendHex(out, digest.data(), size);
  return out;
}

Result<std::string> uuidV4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The reason stays in this thread's OpenSSL error queue otherwise, where a later, unrelated
    // call on the thread would find it.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char reason[256] = "no reason given";
    if (code != 0)
      ERR_error_string_n(code, reason, sizeof reason);
    return Error::New(std::string("random source failed: ") + reason);
  }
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
