#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/record.hpp"
#include "validate/validate.hpp"

namespace quorvia::api {

// Most bytes of a request body that readJSON looks at: 1 MiB and two more.
inline constexpr std::size_t kMaxBodyBytes = (1 << 20) + 2;

// Writes data as the JSON reply with status: Content-Type application/json, the encoded value
// and a newline. The status is sent first, so a later failure could only cut the body short.
template <class T>
util::Error writeJSON(http::Response& w, unsigned status, const T& data) {
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(status);
  // Encoded straight into the reply, whose memory a connection keeps from request to request.
  std::string& body = w.bodyToAppend();
  util::appendJson(body, data);
  body += '\n';
  return {};
}

// The reply envelopes: {"data": value} and {"error": text}.
template <class T>
struct DataEnvelope {
  const T* data;
  static constexpr std::string_view recordName = "envelope";
  static constexpr auto fields() {
    return std::tuple{util::field("Data", "data", &DataEnvelope::data)};
  }
};

struct ErrorEnvelope {
  std::string_view error;
  static constexpr std::string_view recordName = "envelope";
  static constexpr auto fields() {
    return std::tuple{util::field("Error", "error", &ErrorEnvelope::error)};
  }
};

inline util::Error errorJSON(http::Response& w, unsigned status, std::string_view message) {
  return writeJSON(w, status, ErrorEnvelope{message});
}

// Reads the request body as one JSON value into destination; every failure is meant for
// badRequestError, whose reply shows its text.
template <util::Record T>
util::Error readJSON(http::Response& /*w*/, const http::Request& r, T& destination) {
  return util::decodeJson(
      r.body(), r.bodyTruncated ? util::BodyEnd::truncated : util::BodyEnd::complete, destination);
}

// readJSON, then the record's validation rules; either failure is meant for badRequestError.
template <util::Record T>
util::Error readValidJSON(http::Response& w, const http::Request& r, T& destination) {
  if (util::Error err = readJSON(w, r, destination))
    return err;
  return validate::Validate(destination);
}

}  // namespace quorvia::api
