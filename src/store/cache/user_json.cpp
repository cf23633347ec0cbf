#include "store/cache/user_json.hpp"

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quorvia::store::cache {

std::string encodeUser(const store::User& user) {
  return util::toJson(user);
}

util::Error decodeUser(std::string_view text, store::User& user) {
  if (text.empty()) {
    user = store::User{};
    return {};
  }
  // One pass over the text: keys of another version of the record are skipped, and anything
  // after the value is refused.
  store::User decoded;
  if (util::Error err =
          util::decodeJson(text, util::BodyEnd::complete, decoded, util::JsonSource::storedCopy))
    return util::Error::wrap("invalid cached user", err);
  user = std::move(decoded);
  return {};
}

}  // namespace quorvia::store::cache
