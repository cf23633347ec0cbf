/*
 * Defines the shared storage errors and translates PostgreSQL unique violations into them, going
 * by the SQLSTATE and then the constraint name.
 */
#include "store/errors.hpp"

namespace quorvia::store {
namespace {

constexpr std::string_view kUniqueViolation = "23505";
// These must equal the constraint names in the database schema; after a rename there,
// userInsertError would return the plain database error.
constexpr std::string_view kUsernameKey = "users_username_key";
constexpr std::string_view kEmailKey = "users_email_key";

}  // namespace

const util::Error& ErrNotFound() {
  static const util::Error error = util::Error::New("resource not found");
  return error;
}

const util::Error& ErrConflict() {
  static const util::Error error = util::Error::New("resource already exists");
  return error;
}

const util::Error& ErrDuplicateEmail() {
  static const util::Error error = util::Error::New("email already exists");
  return error;
}

const util::Error& ErrDuplicateUsername() {
  static const util::Error error = util::Error::New("username already exists");
  return error;
}

bool isUniqueViolation(const db::Reply& reply) {
  return reply.error && reply.sqlState == kUniqueViolation;
}

// For example, 23505 on users_email_key gives ErrDuplicateEmail, while 23505 on another constraint
// falls through to the original error. A reply without an error gives back its empty error.
util::Error userInsertError(const db::Reply& reply) {
  if (isUniqueViolation(reply)) {
    if (reply.constraint == kUsernameKey)
      return ErrDuplicateUsername();
    if (reply.constraint == kEmailKey)
      return ErrDuplicateEmail();
  }
  return reply.error;
}

}  // namespace quorvia::store
