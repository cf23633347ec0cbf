#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/echo.hpp"
#include "util/error.hpp"
#include "util/json_traits.hpp"
#include "util/record.hpp"

namespace quorvia::util {

// Whether a request body is all there is (complete) or was cut off at the read limit (truncated).
enum class BodyEnd { complete, truncated };

// Where the text comes from. A request body: keys the record does not declare are errors, and
// what follows the first value is ignored. A stored copy (which another version of the record
// may have written): such keys are skipped at any depth, and the text must be that one value.
enum class JsonSource { requestBody, storedCopy };

// Strict decoding of one request body into a record. Only the first JSON value is read and
// anything after it is ignored. The whole value's syntax is checked before any member is
// assigned; then members are assigned in document order and the first of these errors is
// returned: an undeclared key (json: unknown field "key") or a value of the wrong JSON type.
// Keys match the record's JSON keys exactly or, failing that, under simple case folding. A null
// leaves a text, number, bool or record member as it is and empties an optional or a list, so
// with a repeated key the last value wins either way. Invalid UTF-8 and lone surrogate escapes
// in strings become U+FFFD. destination (which must be copyable) changes only on success.
template <Record T>
Error decodeJson(std::string_view body, BodyEnd end, T& destination,
                 JsonSource source = JsonSource::requestBody);

namespace json_detail {

// Nesting deeper than this is refused as a syntax error. Boost.JSON's parser recurses once per
// level, so this bounds the stack that a body can take: under 128 KB in the release build and
// under 512 KB with the sanitizers, on threads of 8 MB. No record here nests beyond 3 levels.
inline constexpr std::size_t kMaxDepth = 1000;

enum class Kind : std::uint8_t { object, array, string, number, boolean, null, key, end };

// One token of a JSON value that Boost.JSON's parser has accepted. Text (a string, key or number)
// lies in the body or, when it had escapes, in the token list's own buffer, and is raw: invalid
// UTF-8 is replaced when it is read.
struct Token {
  Kind kind;
  bool value;           // a boolean's value; for text, whether it lies in the token buffer
  std::uint32_t begin;  // where the text starts; for an object or array, the index after it
  std::uint32_t size;
};

// The tokens of a usual request body fit in room, so that reading one allocates nothing.
class Tokens {
 public:
  Tokens() = default;
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  void clear() {
    size_ = 0;
    buffer.clear();
  }
  void push(const Token& token) {
    if (size_ == capacity_)
      grow();
    data_[size_++] = token;
  }
  std::size_t size() const { return size_; }
  Token& operator[](std::size_t index) { return data_[index]; }
  const Token& operator[](std::size_t index) const { return data_[index]; }

  std::string buffer;  // decoded text of strings and keys with escapes

 private:
  void grow();

  static constexpr std::size_t kRoom = 64;
  std::array<Token, kRoom> room_;
  std::vector<Token> more_;
  Token* data_ = room_.data();
  std::size_t size_ = 0;
  std::size_t capacity_ = kRoom;
};

// Parses the first JSON value of body into tokens, or gives the error that decodeJson returns for
// its syntax: "EOF" for a body without a value, "unexpected EOF" for one that ends inside it,
// "http: request body too large" for that case when end is truncated, "invalid character ..." for
// a syntax error. For a stored copy, anything but white space after the value is an error too.
Error tokenize(std::string_view body, BodyEnd end, JsonSource source, Tokens& tokens);

// Reads the tokens of a value in order.
class Cursor {
 public:
  Cursor(std::string_view body, const Tokens& tokens) : body_(body), tokens_(tokens) {}

  // The kind of the next token.
  Kind kind() const { return tokens_[pos_].kind; }
  // Steps into the object or array at the cursor.
  void enter() { ++pos_; }
  // True, stepping past it, when the object or array being read ends here.
  bool leave();
  bool readBool() { return tokens_[pos_++].value; }
  std::string_view readNumber() { return text(tokens_[pos_++]); }
  // Replaces out with the string at the cursor, invalid UTF-8 replaced.
  void readString(std::string& out);
  // The key at the cursor: a view into the body when it is valid UTF-8 as it stands, else into
  // scratch.
  std::string_view readKey(std::string& scratch);
  // Skips one value of any depth.
  void skipValue();

 private:
  std::string_view text(const Token& token) const;

  std::string_view body_;
  const Tokens& tokens_;
  std::size_t pos_ = 0;
};

// Collects the first semantic error of a decode, with the context that its text names.
struct DecodeState {
  Error first;
  bool skipUnknown = false;
  std::string_view record;             // the record whose object is being read
  std::vector<std::string_view> path;  // JSON keys from the top-level object to the value

  void unknownField(std::string_view key);
  // value describes what was found ("string", "number 1.5"), type what the member holds.
  void typeMismatch(std::string_view value, std::string_view type);
  void typeMismatch(Kind found, std::string_view type);
};

std::string_view kindName(Kind kind);
// Simple case folding as used for key matching.
std::string foldName(std::string_view name);

bool parseInteger(std::string_view text, std::int64_t& out);
bool parseInteger(std::string_view text, std::uint64_t& out);
bool parseFloat(std::string_view text, double& out);
bool parseFloat(std::string_view text, float& out);

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// The type name that a type-mismatch message gives for a member of type T.
template <class T>
std::string typeName() {
  if constexpr (Record<T>) {
    return std::string(T::recordName);
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (std::same_as<T, float>) {
    return "float32";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else {
    return "value";
  }
}

template <class T>
bool decodeValue(Cursor& cursor, DecodeState& state, T& target);

template <Record R>
void decodeObject(Cursor& cursor, DecodeState& state, R& target);

// Calls assign(member, key) for the member of record whose JSON key is key (folded keys compare
// folded names); the record's own members come before those of its embedded records.
template <Record R, class Assign>
bool assignMember(R& record, std::string_view key, bool folded, Assign&& assign) {
  bool found = false;
  forEachField<R>([&](const auto& descriptor) {
    using Descriptor = std::remove_cvref_t<decltype(descriptor)>;
    if constexpr (!IsEmbedded<Descriptor>::value) {
      if (!found && (folded ? foldName(descriptor.key) == key : descriptor.key == key)) {
        found = true;
        assign(record.*(descriptor.member), descriptor.key);
      }
    }
  });
  if (found)
    return true;
  forEachField<R>([&](const auto& descriptor) {
    using Descriptor = std::remove_cvref_t<decltype(descriptor)>;
    if constexpr (IsEmbedded<Descriptor>::value) {
      if (!found)
        found = assignMember(record.*(descriptor.member), key, folded, assign);
    }
  });
  return found;
}

template <Record R>
void decodeObject(Cursor& cursor, DecodeState& state, R& target) {
  const std::string_view outerRecord = state.record;
  state.record = R::recordName;
  cursor.enter();
  std::string scratch;
  while (!cursor.leave()) {
    const std::string_view key = cursor.readKey(scratch);
    const auto assign = [&](auto& member, std::string_view declaredKey) {
      state.path.push_back(declaredKey);
      decodeValue(cursor, state, member);
      state.path.pop_back();
    };
    if (!assignMember(target, key, false, assign) &&
        !assignMember(target, foldName(key), true, assign)) {
      state.unknownField(key);
      cursor.skipValue();
    }
  }
  state.record = outerRecord;
}

// Reads one value into target. Returns false, after noting the mismatch and skipping the value,
// when the JSON type does not fit T.
template <class T>
bool decodeValue(Cursor& cursor, DecodeState& state, T& target) {
  const Kind kind = cursor.kind();
  if (kind == Kind::null) {
    cursor.skipValue();
    if constexpr (IsOptional<T>::value) {
      target.reset();
    } else if constexpr (IsVector<T>::value) {
      target.clear();
    }
    return true;
  }
  const auto mismatch = [&] {
    state.typeMismatch(kind, typeName<T>());
    cursor.skipValue();
    return false;
  };
  if constexpr (Record<T>) {
    if (kind != Kind::object)
      return mismatch();
    decodeObject(cursor, state, target);
    return true;
  } else if constexpr (std::same_as<T, std::string>) {
    if (kind != Kind::string)
      return mismatch();
    cursor.readString(target);
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    if (kind != Kind::boolean)
      return mismatch();
    target = cursor.readBool();
    return true;
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    if (kind != Kind::number)
      return mismatch();
    const std::string_view text = cursor.readNumber();
    bool fits = false;
    if constexpr (std::floating_point<T>) {
      fits = parseFloat(text, target);
    } else {
      using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
      Wide wide = 0;
      fits = parseInteger(text, wide) && std::in_range<T>(wide);
      if (fits)
        target = static_cast<T>(wide);
    }
    if (!fits)
      state.typeMismatch("number " + echoed(text), typeName<T>());
    return fits;
  } else if constexpr (IsOptional<T>::value) {
    using Inner = typename T::value_type;
    if (target)
      return decodeValue(cursor, state, *target);
    Inner value{};
    if (!decodeValue(cursor, state, value))
      return false;
    target = std::move(value);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (kind != Kind::array)
      return mismatch();
    target.clear();
    cursor.enter();
    while (!cursor.leave()) {
      typename T::value_type element{};
      decodeValue(cursor, state, element);
      target.push_back(std::move(element));
    }
    return true;
  } else {
    static_assert(kAlwaysFalse<T>, "decodeJson: no JSON decoding for this member type");
    return false;
  }
}

}  // namespace json_detail

template <Record T>
Error decodeJson(std::string_view body, BodyEnd end, T& destination, JsonSource source) {
  json_detail::Tokens tokens;
  if (Error error = json_detail::tokenize(body, end, source, tokens))
    return error;
  json_detail::Cursor cursor(body, tokens);
  const json_detail::Kind kind = cursor.kind();
  if (kind == json_detail::Kind::null)
    return {};
  if (kind != json_detail::Kind::object) {
    return Error::New("json: cannot unmarshal " + std::string(json_detail::kindName(kind)) +
                      " into value of type " + std::string(T::recordName));
  }
  json_detail::DecodeState state;
  state.skipUnknown = source == JsonSource::storedCopy;
  T staged = destination;
  json_detail::decodeObject(cursor, state, staged);
  if (state.first)
    return state.first;
  destination = std::move(staged);
  return {};
}

}  // namespace quorvia::util
