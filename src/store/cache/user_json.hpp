#pragma once

#include <string>
#include <string_view>

#include "store/records.hpp"
#include "util/error.hpp"

namespace quorvia::store::cache {

// The cached form of a user: its JSON as replies show it (no password, the role nested, the time
// texts as they are), and beside those members "tokens_valid_from", the second from which the
// user's tokens are valid.
std::string encodeUser(const store::User& user);

// Reads a cached value into user. The empty text is a user whose fields are all zero; anything
// else must be one JSON value: an object (keys that User does not declare are ignored, at any
// depth) or null (a zero user). Decoding errors are returned and leave user unchanged; so is
// ErrOutdatedUser() for an object without "tokens_valid_from", which an earlier version of the
// server wrote and which cannot tell whether the user's tokens are still valid.
util::Error decodeUser(std::string_view text, store::User& user);

// "cached user lacks tokens_valid_from".
const util::Error& ErrOutdatedUser();

}  // namespace quorvia::store::cache
