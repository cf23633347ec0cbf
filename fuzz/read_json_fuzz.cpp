// readJSON and the validator on every payload record that a handler reads. The first byte picks
// the record (low three bits) and whether the body counts as cut off at the read limit (bit 3);
// the rest is the body.
//
// Beyond "no crash": a failed read leaves the record as it was; a successful one re-encodes to
// valid JSON that reads back to the same record; every error has one of the reader's forms; and
// on a complete body the reader's syntax verdict agrees with a plain Boost.JSON parse of the first
// value, on text where lone surrogate escapes (which the reader takes as U+FFFD) are rewritten
// here independently and long exponents (which the reader accepts) are left out.

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth_payloads.hpp"
#include "api/json.hpp"
#include "api/post_payloads.hpp"
#include "api/user_payloads.hpp"
#include "fuzz/support/check.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "validate/validate.hpp"

namespace {

using namespace quorvia;

// The body with every escaped surrogate written as \uFFFD. The reader takes a lone surrogate
// escape (which the JSON grammar allows) as U+FFFD; Boost.JSON refuses it, so the two are
// compared on text without any. Outside strings a backslash is an error either way.
std::string withoutSurrogateEscapes(std::string_view body) {
  std::string text(body);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\')
      continue;
    if (text[i + 1] == 'u' && i + 5 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos &&
        std::isxdigit(static_cast<unsigned char>(text[i + 4])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 5]))) {
      text.replace(i + 2, 4, "FFFD");
    }
    ++i;  // the escaped character
  }
  return text;
}

// Whether Boost.JSON reads a well-formed first value at the start of body. Its parser refuses
// exponents beyond the int range, which the JSON grammar allows: nothing to compare then.
std::optional<bool> boostAccepts(std::string_view body) {
  const std::string text = withoutSurrogateEscapes(body);
  boost::json::parse_options options;
  options.max_depth = util::json_detail::kMaxDepth + 1;
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done())
    parser.finish(ec);
  if (ec == boost::json::error::exponent_overflow)
    return std::nullopt;
  return !ec && parser.done();
}

template <class T>
T decoded(std::string_view json) {
  T value{};
  const util::Error err = util::decodeJson(json, util::BodyEnd::complete, value);
  FUZZ_CHECK(!err, err.text());
  return value;
}

// A record with every member set, so that a read that assigns anything is seen.
template <class T>
const T& filled();

template <>
const api::RegisterUserPayload& filled() {
  static const auto value = decoded<api::RegisterUserPayload>(
      R"({"first_name":"f","last_name":"l","username":"u","email":"e@x.io","password":"p"})");
  return value;
}
template <>
const api::CredentialsPayload& filled() {
  static const auto value = decoded<api::CredentialsPayload>(R"({"email":"e","password":"p"})");
  return value;
}
template <>
const api::ForgotPasswordPayload& filled() {
  static const auto value = decoded<api::ForgotPasswordPayload>(R"({"email":"e"})");
  return value;
}
template <>
const api::resetPasswordPayload& filled() {
  static const auto value =
      decoded<api::resetPasswordPayload>(R"({"new_password":"p","new_password_confirmation":"q"})");
  return value;
}
template <>
const api::CreatePostPayload& filled() {
  static const auto value =
      decoded<api::CreatePostPayload>(R"({"title":"t","content":"c","tags":["a"]})");
  return value;
}
template <>
const api::UpdatePostPayload& filled() {
  static const auto value = decoded<api::UpdatePostPayload>(R"({"title":"t","content":"c"})");
  return value;
}
template <>
const api::CreateCommentPayload& filled() {
  static const auto value = decoded<api::CreateCommentPayload>(R"({"content":"c"})");
  return value;
}
template <>
const api::updateUserPayload& filled() {
  static const auto value = decoded<api::updateUserPayload>(
      R"({"first_name":"f","last_name":"l","username":"u","email":"e@x.io"})");
  return value;
}

template <class T>
void readPayload(const http::Request& r) {
  http::Response w;
  T payload = filled<T>();
  const std::string before = util::toJson(payload);
  const util::Error err = api::readJSON(w, r, payload);
  if (err) {
    const std::string& text = err.text();
    FUZZ_CHECK(text == "EOF" || text == "unexpected EOF" ||
                   text == "http: request body too large" ||
                   text.starts_with("invalid character '") || text.starts_with("json: "),
               "an error of no known form: " + text);
    FUZZ_CHECK(util::toJson(payload) == before, "a failed read changed the record");
    return;
  }
  const std::string encoded = util::toJson(payload);
  boost::system::error_code ec;
  boost::json::parse(encoded, ec);
  FUZZ_CHECK(!ec, "the decoded record encodes to invalid JSON: " + encoded);
  T again = filled<T>();
  const util::Error reread = util::decodeJson(encoded, util::BodyEnd::complete, again);
  FUZZ_CHECK(!reread, reread.text());
  FUZZ_CHECK(util::toJson(again) == encoded, "the record does not read back: " + encoded);

  const util::Error invalid = validate::Validate(payload);
  if (invalid)
    FUZZ_CHECK(invalid.text().starts_with("Key: '"), invalid.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const unsigned selector = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Request r;
  r.message.method(boost::beast::http::verb::post);
  r.message.target("/v1/posts");
  r.message.body() = body;
  r.bodyTruncated = (selector & 8) != 0;

  if (!r.bodyTruncated) {
    util::json_detail::Tokens tokens;
    const util::Error syntax = util::json_detail::tokenize(body, util::BodyEnd::complete,
                                                           util::JsonSource::requestBody, tokens);
    const bool tooDeep = syntax && syntax.text().ends_with("exceeded max depth");
    if (const auto boost = boostAccepts(body); boost && !tooDeep)
      FUZZ_CHECK(*boost == !syntax, syntax ? syntax.text() : "accepted, Boost.JSON refuses");
  }

  switch (selector & 7) {
    case 0:
      readPayload<api::RegisterUserPayload>(r);
      break;
    case 1:
      readPayload<api::CredentialsPayload>(r);
      break;
    case 2:
      readPayload<api::ForgotPasswordPayload>(r);
      break;
    case 3:
      readPayload<api::resetPasswordPayload>(r);
      break;
    case 4:
      readPayload<api::CreatePostPayload>(r);
      break;
    case 5:
      readPayload<api::UpdatePostPayload>(r);
      break;
    case 6:
      readPayload<api::CreateCommentPayload>(r);
      break;
    default:
      readPayload<api::updateUserPayload>(r);
      break;
  }
  return 0;
}
