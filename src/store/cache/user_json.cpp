#include "store/cache/user_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <type_traits>
#include <vector>

#include "util/json_reader.hpp"
#include "util/json_traits.hpp"
#include "util/json_writer.hpp"

namespace quorvia::store::cache {
namespace {

template <util::Record R>
void keepDeclared(boost::json::object& object);

// Prunes value as a value of member type T.
template <class T>
void keepDeclaredIn(boost::json::value& value) {
  if constexpr (util::Record<T>) {
    if (auto* object = value.if_object())
      keepDeclared<T>(*object);
  } else if constexpr (util::json_detail::IsOptional<T>::value) {
    keepDeclaredIn<typename T::value_type>(value);
  } else if constexpr (util::json_detail::IsVector<T>::value) {
    if (auto* array = value.if_array()) {
      for (auto& element : *array)
        keepDeclaredIn<typename T::value_type>(element);
    }
  }
}

// True when record R (or one of its embedded records) has a member for key, matched the way the
// decoder matches it; that member's value is then pruned in turn.
template <util::Record R>
bool declares(std::string_view key, const std::string& folded, boost::json::value& value) {
  bool found = false;
  util::forEachField<R>([&](const auto& descriptor) {
    using Descriptor = std::remove_cvref_t<decltype(descriptor)>;
    if (found)
      return;
    if constexpr (util::IsEmbedded<Descriptor>::value) {
      using Inner = std::remove_cvref_t<decltype(std::declval<R&>().*(descriptor.member))>;
      found = declares<Inner>(key, folded, value);
    } else {
      if (descriptor.key == key || util::json_detail::foldName(descriptor.key) == folded) {
        using Member = std::remove_cvref_t<decltype(std::declval<R&>().*(descriptor.member))>;
        found = true;
        keepDeclaredIn<Member>(value);
      }
    }
  });
  return found;
}

template <util::Record R>
void keepDeclared(boost::json::object& object) {
  std::vector<std::string> unknown;
  for (auto& member : object) {
    const std::string_view key = member.key();
    if (!declares<R>(key, util::json_detail::foldName(key), member.value()))
      unknown.emplace_back(key);
  }
  for (const auto& key : unknown)
    object.erase(key);
}

}  // namespace

std::string encodeUser(const store::User& user) {
  return util::toJson(user);
}

util::Error decodeUser(std::string_view text, store::User& user) {
  if (text.empty()) {
    user = store::User{};
    return {};
  }
  // The strict decoder refuses undeclared keys; a cache entry may carry keys of another version of
  // the record, so those are pruned first. Parsing the whole text also refuses anything after the
  // value.
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // the decoder turns such bytes into U+FFFD
  boost::system::error_code ec;
  boost::json::value document = boost::json::parse(text, ec, {}, options);
  if (ec)
    return util::Error::New("invalid cached user: " + ec.message());

  store::User decoded;
  if (auto* object = document.if_object()) {
    keepDeclared<store::User>(*object);
    const std::string pruned = boost::json::serialize(document);
    if (util::Error err = util::decodeJson(pruned, util::BodyEnd::complete, decoded))
      return err;
  } else if (util::Error err = util::decodeJson(text, util::BodyEnd::complete, decoded)) {
    return err;
  }
  user = std::move(decoded);
  return {};
}

}  // namespace quorvia::store::cache
