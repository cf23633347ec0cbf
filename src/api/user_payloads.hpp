#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "util/record.hpp"

namespace quorvia::api {

// PATCH /v1/users/me. An absent or null key leaves the field as it is; a present one, the empty
// text included, replaces it. Password, active flag and role are not among the keys, so a body
// naming them is refused.
struct updateUserPayload {
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
  std::optional<std::string> Username;
  std::optional<std::string> Email;

  static constexpr std::string_view recordName = "updateUserPayload";
  static constexpr auto fields() {
    return std::tuple{
        util::field("FirstName", "first_name", &updateUserPayload::FirstName, "max=100"),
        util::field("LastName", "last_name", &updateUserPayload::LastName, "max=100"),
        util::field("Username", "username", &updateUserPayload::Username, "max=100"),
        util::field("Email", "email", &updateUserPayload::Email, "email,max=255")};
  }
};

}  // namespace quorvia::api
