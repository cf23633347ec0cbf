#include "store/cache/user_json.hpp"

#include <cstdint>
#include <optional>
#include <tuple>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quorvia::store::cache {
namespace {

// The record in Redis: the user's members and the one the replies leave out.
struct CachedUser {
  store::User User;
  std::optional<std::int64_t> TokensValidFrom;  // nullopt: written by an earlier version

  static constexpr std::string_view recordName = "CachedUser";
  static constexpr auto fields() {
    return std::tuple{
        util::embed(&CachedUser::User),
        util::field("TokensValidFrom", "tokens_valid_from", &CachedUser::TokensValidFrom)};
  }
};

}  // namespace

const util::Error& ErrOutdatedUser() {
  static const util::Error error = util::Error::New("cached user lacks tokens_valid_from");
  return error;
}

std::string encodeUser(const store::User& user) {
  return util::toJson(CachedUser{user, user.TokensValidFrom});
}

util::Error decodeUser(std::string_view text, store::User& user) {
  if (text.empty()) {
    user = store::User{};
    return {};
  }
  // One pass over the text: keys of another version of the record are skipped, and anything
  // after the value is refused.
  CachedUser decoded;
  if (util::Error err =
          util::decodeJson(text, util::BodyEnd::complete, decoded, util::JsonSource::storedCopy))
    return util::Error::wrap("invalid cached user", err);
  // JSON null is a zero user, as before.
  if (!decoded.TokensValidFrom && text != "null")
    return ErrOutdatedUser();
  decoded.User.TokensValidFrom = decoded.TokensValidFrom.value_or(0);
  user = std::move(decoded.User);
  return {};
}

}  // namespace quorvia::store::cache
