#pragma once

#include <string_view>

#include "db/rows.hpp"
#include "db/time_text.hpp"
#include "store/records.hpp"
#include "util/error.hpp"

namespace quorvia::store {

// The columns of an active user with password hash and role, as the signed-in requests read
// the caller: the user's, roles.* (id, name, level, description), then the second from which
// the user's tokens are valid (0 when none is set). Shared by UserStore's reads of one user and
// PostStore's read of a post with its caller, so that both read the same record.
inline constexpr std::string_view kUserWithRoleColumns =
    "u.id, u.first_name, u.last_name, u.username, u.email, u.password, u.is_active, "
    "u.created_at, u.updated_at, roles.*, "
    "COALESCE(EXTRACT(EPOCH FROM u.tokens_valid_from)::bigint, 0)";
// How many columns kUserWithRoleColumns gives.
inline constexpr int kUserWithRoleColumnCount = 14;

// The user of kUserWithRoleColumns from the column first on.
inline util::Error scanUserWithRoleFrom(const db::Row& row, int first, User& user) {
  return row.scanFrom(first, user.ID, user.FirstName, user.LastName, user.Username, user.Email,
                      db::asBytes(user.Password.hash), user.IsActive, db::asTime(user.CreatedAt),
                      db::asTime(user.UpdatedAt), user.RoleID, user.Role.Name, user.Role.Level,
                      user.Role.Description, user.TokensValidFrom);
}

}  // namespace quorvia::store
