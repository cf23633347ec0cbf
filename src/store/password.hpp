#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/interest.hpp"
#include "util/result.hpp"
#include "util/work_pool.hpp"

namespace quorvia::store {

// bcrypt's cost for every new hash.
inline constexpr int kBcryptCost = 10;
// bcrypt reads no more than this many bytes of a password.
inline constexpr std::size_t kBcryptMaxBytes = 72;
// A bcrypt hash at kBcryptCost of a random text that was thrown away: what a log-in for an
// address without an active account is compared against, so that it costs what a wrong
// password costs.
inline constexpr std::string_view kDecoyHash =
    "$2b$10$wMAgOgLUThMLsyB5DBkOVukYwoLATJuD6yZxfDNEMMMYjaDGTybfy";

// The password holder of a user: never written to JSON, never read from it, never logged.
// bcrypt runs only through Set and Compare, and only the account handlers call them; the stores
// read and write the hash.
class password {
 public:
  // The clear text, present only after Set on this record; kept in memory only.
  std::optional<std::string> text;
  // The bcrypt hash (the 60-character text), as stored in users.password.
  std::string hash;

  // Hashes clear with bcrypt at cost 10 and a fresh salt, on cpu (hashing takes tens of
  // milliseconds, which no I/O thread may spend). On failure (a text longer than 72 bytes, or
  // one holding a NUL byte, which bcrypt cannot see past) nothing changes. The pool may refuse
  // the work (util::ErrQueueFull; place is a place in its queue taken before, if any) or skip
  // it once interest is lost (util::ErrDeadlineExceeded, util::ErrClientGone); nothing changes
  // then either.
  boost::asio::awaitable<util::Error> Set(util::WorkPool& cpu, std::string clear,
                                          util::Interest interest = {},
                                          util::WorkPool::Admission place = {});

  // No error when clear matches hash; an error on a mismatch or a malformed hash, or the pool's
  // refusal as for Set. Runs on cpu.
  boost::asio::awaitable<util::Error> Compare(util::WorkPool& cpu, std::string clear,
                                              util::Interest interest = {},
                                              util::WorkPool::Admission place = {}) const;
};

// The blocking work of Set and Compare, through libxcrypt.
util::Result<std::string> bcryptHash(std::string_view clear, int cost = kBcryptCost);
util::Error bcryptCompare(std::string_view hash, std::string_view clear);

}  // namespace quorvia::store
