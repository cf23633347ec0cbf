#include "api/authorization.hpp"

#include <boost/json/value.hpp>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <system_error>

namespace quorvia::api {

std::optional<AuthorizationParts> splitAuthorization(std::string_view value) {
  const auto space = value.find(' ');
  if (space == std::string_view::npos)
    return std::nullopt;
  const std::string_view rest = value.substr(space + 1);
  // Exactly one space may occur: "Bearer a b" is refused, while "Bearer " passes with an empty
  // credential.
  if (rest.find(' ') != std::string_view::npos)
    return std::nullopt;
  return AuthorizationParts{value.substr(0, space), rest};
}

// The scheme must match in case too; the result is a view into value, so it must not outlive it.
std::optional<std::string_view> bearerToken(std::string_view value) {
  const std::optional<AuthorizationParts> parts = splitAuthorization(value);
  if (!parts || parts->scheme != "Bearer")
    return std::nullopt;
  return parts->credential;
}

std::optional<std::int64_t> subjectID(const auth::Claims& claims) {
  const auto* sub = claims.if_contains("sub");
  if (sub == nullptr || !sub->is_number())
    return std::nullopt;
  const double value = sub->to_number<double>();
  char text[512];
  // Rounds to a whole number without an exponent: 42.0 becomes "42"; 1e300 fits the buffer but
  // from_chars then rejects it as out of range.
  const int length = std::snprintf(text, sizeof text, "%.f", value);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
    return std::nullopt;
  std::int64_t id = 0;
  const auto [end, status] = std::from_chars(text, text + length, id);
  if (status != std::errc{} || end != text + length)
    return std::nullopt;
  return id;
}

util::Result<BearerSubject> bearerSubject(std::string_view header,
                                          const auth::Authenticator& authenticator,
                                          TokenCheck check, std::string_view missingText) {
  if (header.empty())
    return util::Error::New(std::string(missingText));
  const std::optional<std::string_view> token = bearerToken(header);
  if (!token)
    return util::Error::New("invalid Authorization header");
  util::Result<auth::Token> validated = (authenticator.*check)(*token);
  if (!validated)
    return validated.error();
  const std::optional<std::int64_t> id = subjectID(validated->claims);
  if (!id)
    return util::Error::New("invalid token");
  return BearerSubject{std::move(validated.value()), *id};
}

}  // namespace quorvia::api
