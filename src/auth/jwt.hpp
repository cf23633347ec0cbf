#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/authenticator.hpp"

namespace quorvia::auth {

// JSON Web Tokens (RFC 7519) in compact JWS form, signed with HMAC-SHA256 under one shared
// secret. Validation accepts HS256 only, so a token cannot choose a weaker algorithm or none.
class JWTAuthenticator final : public Authenticator {
 public:
  // The current time; replaceable so tests can place a token's expiry exactly.
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // secret: the HMAC key, its bytes used as they stand. aud and iss: what every access token
  // must name (an empty text switches that check off). now: the system clock when empty.
  JWTAuthenticator(std::string secret, std::string aud, std::string iss, Now now = {});

  util::Result<std::string> GenerateRefreshToken(const Claims& claims) const override;
  util::Result<std::string> GenerateToken(const Claims& claims) const override;
  util::Result<Token> ValidateRefreshToken(std::string_view token) const override;
  util::Result<Token> ValidateToken(std::string_view token) const override;

 private:
  util::Result<std::string> sign(const Claims& claims) const;
  // Format, algorithm and signature: everything but the claim rules.
  util::Result<Token> verify(std::string_view text) const;
  // The key for a token's algorithm: the secret for the HMAC family.
  util::Result<std::string_view> keyFor(std::string_view method) const;
  util::Result<Token> validate(std::string_view text, std::string_view audience,
                               std::string_view issuer) const;
  std::int64_t nowSeconds() const;

  std::string secret_;
  std::string aud_;
  std::string iss_;
  Now now_;
};

std::shared_ptr<JWTAuthenticator> NewJWTAuthenticator(std::string secret, std::string aud,
                                                      std::string iss,
                                                      JWTAuthenticator::Now now = {});

}  // namespace quorvia::auth
