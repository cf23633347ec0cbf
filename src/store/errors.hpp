#pragma once

#include "db/rows.hpp"
#include "util/error.hpp"

namespace quorvia::store {

// The storage errors. Each is one shared value: callers test a returned error with
// is(err, ErrNotFound()). Every other database error reaches the caller unchanged.
const util::Error& ErrNotFound();           // "resource not found"
const util::Error& ErrConflict();           // "resource already exists"
const util::Error& ErrDuplicateEmail();     // "email already exists"
const util::Error& ErrDuplicateUsername();  // "username already exists"

// SQLSTATE 23505, unique_violation.
bool isUniqueViolation(const db::Reply& reply);

// The error of the user insert: the two named unique violations become ErrDuplicateUsername and
// ErrDuplicateEmail, anything else stays as it is.
util::Error userInsertError(const db::Reply& reply);

}  // namespace quorvia::store
