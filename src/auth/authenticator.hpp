#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvia::auth {

// The claims of a token: claim name -> JSON value (a text or a number). Written in ascending
// byte order of the names whatever the order of insertion.
using Claims = boost::json::object;

// A token that passed validation. Its header and claims share one block of memory, which goes
// with the last copy of them; a copy made on another thread must not be changed meanwhile.
struct Token {
  boost::json::object header;
  // Every JSON number in here is a double, whatever its written form; callers that need an
  // integer (the user id in "sub") convert it themselves.
  Claims claims;
  std::string signature;  // decoded signature bytes
  std::string method;     // the signing algorithm named by the header
  bool valid = false;
};

// Issues and checks the service's bearer tokens. Implementations are immutable and safe to call
// from many request tasks at once. Errors are for the log only; their text never reaches a
// client, and neither the key nor a token ever appears in them.
class Authenticator {
 public:
  virtual ~Authenticator() = default;

  // Both sign exactly the claims given; they differ only in the claims callers pass.
  virtual util::Result<std::string> GenerateRefreshToken(const Claims& claims) const = 0;
  virtual util::Result<std::string> GenerateToken(const Claims& claims) const = 0;

  // Refresh rules: algorithm, signature, "exp" and "nbf".
  virtual util::Result<Token> ValidateRefreshToken(std::string_view token) const = 0;
  // Access rules: the refresh rules plus "aud" and "iss".
  virtual util::Result<Token> ValidateToken(std::string_view token) const = 0;
};

}  // namespace quorvia::auth
