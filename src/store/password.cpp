/*
 * Hashes and checks passwords with bcrypt through libxcrypt, on a work pool. Set and Compare wrap
 * the blocking bcryptHash and bcryptCompare in a closure, hand it to the pool and wait for the
 * outcome. Failure comes back on two levels, the pool not running the work and the work's own
 * error, and Set changes the record only after both have been ruled out.
 */
#include "store/password.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace quorvia::store {
namespace {

// bcrypt hashes: $2a$, $2b$ or $2y$, two cost digits, $, 53 characters of salt and hash.
constexpr std::size_t kBcryptHashLength = 60;

// The size test comes first, so the fixed indices are in range. In "$2b$10$" the dollars sit at 0,
// 3 and 6; the cost digits at 4 and 5 are left for crypt_rn to judge.
bool looksLikeBcrypt(std::string_view hash) {
  return hash.size() == kBcryptHashLength && hash[0] == '$' && hash[1] == '2' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$' && hash[6] == '$';
}

// Both tests prevent silent truncation: bcrypt ignores bytes past the 72nd and a C string ends at
// its first NUL, so different passwords could otherwise share a hash.
util::Error checkClear(std::string_view clear) {
  if (clear.size() > kBcryptMaxBytes)
    return util::Error::New("bcrypt: password length exceeds 72 bytes");
  if (clear.find('\0') != std::string_view::npos)
    return util::Error::New("bcrypt: password holds a NUL byte");
  return {};
}

// Equal in time that does not depend on where they differ.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

util::Result<std::string> bcryptHash(std::string_view clear, int cost) {
  if (auto error = checkClear(clear))
    return error;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes libxcrypt take the salt from the system's random source.
  if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting))
    return util::Error::New(std::string("bcrypt: cannot make a salt: ") +
                            std::generic_category().message(errno));
  // crypt_data is tens of kilobytes, too much to put on a worker's stack; make_unique also zeroes
  // it.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(clear);
  const char* hashed = crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data);
  // libxcrypt reports failure as null or as a text starting with '*', which no bcrypt hash does.
  if (!hashed || hashed[0] == '*')
    return util::Error::New("bcrypt: hashing failed");
  return std::string(hashed);
}

util::Error bcryptCompare(std::string_view hash, std::string_view clear) {
  if (!looksLikeBcrypt(hash))
    return util::Error::New("bcrypt: malformed hash");
  if (auto error = checkClear(clear))
    return error;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(clear);
  // The stored hash doubles as the setting: crypt_rn takes the variant, cost and salt from its
  // start, so the same password yields the same text again.
  const std::string setting(hash);
  const char* hashed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (!hashed || hashed[0] == '*')
    return util::Error::New("bcrypt: malformed hash");
  if (!sameBytes(hashed, hash))
    return util::Error::New("bcrypt: password does not match the hash");
  return {};
}

boost::asio::awaitable<util::Error> password::Set(util::WorkPool& cpu, std::string clear,
                                                  util::Interest interest,
                                                  util::WorkPool::Admission place) {
  // clear lives in the coroutine frame, so the reference stays valid across the wait.
  const auto work = [&clear] { return bcryptHash(clear); };
  util::Result<util::Result<std::string>> outcome =
      co_await cpu.tryRun(work, interest, std::move(place));
  if (!outcome)
    co_return outcome.error();  // not run
  if (!outcome.value())
    co_return outcome.value().error();
  hash = std::move(outcome.value().value());
  text = std::move(clear);
  co_return util::Error{};
}

boost::asio::awaitable<util::Error> password::Compare(util::WorkPool& cpu, std::string clear,
                                                      util::Interest interest,
                                                      util::WorkPool::Admission place) const {
  // Wraps the error so that a finished comparison and a refusal by the pool, both a util::Error,
  // stay distinct.
  struct Compared {
    util::Error mismatch;
  };
  const auto work = [this, &clear] { return Compared{bcryptCompare(hash, clear)}; };
  const util::Result<Compared> outcome = co_await cpu.tryRun(work, interest, std::move(place));
  if (!outcome)
    co_return outcome.error();  // not run
  co_return outcome.value().mismatch;
}

}  // namespace quorvia::store
