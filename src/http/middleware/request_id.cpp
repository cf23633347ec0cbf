#include "http/middleware/request_id.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <random>

namespace quorvia::http::middleware {
namespace {

constexpr std::size_t kRandomLength = 10;
constexpr int kCounterDigits = 6;

std::string hostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0')
    return "localhost";
  return std::string(name.data());
}

}  // namespace

std::string RequestIdSource::next() {
  const std::uint64_t number = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  const auto length = static_cast<int>(end - digits);
  std::string id;
  id.reserve(prefix_.size() + 1 + kCounterDigits + 4);
  id += prefix_;
  id += '-';
  if (length < kCounterDigits)
    id.append(static_cast<std::size_t>(kCounterDigits - length), '0');
  id.append(digits, end);
  return id;
}

std::string makeRequestIdPrefix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string prefix = hostName();
  prefix += '/';
  for (std::size_t i = 0; i < kRandomLength; ++i)
    prefix += kAlphabet[pick(device)];
  return prefix;
}

RequestIdSource& processRequestIds() {
  static RequestIdSource source(makeRequestIdPrefix());
  return source;
}

Middleware RequestID(RequestIdSource& source) {
  return [&source](Handler next) -> Handler {
    return [&source, next = std::move(next)](Request& r, Response& w) {
      const std::string_view given = r.header("X-Request-Id");
      r.requestId = given.empty() ? source.next() : std::string(given);
      return next(r, w);
    };
  };
}

}  // namespace quorvia::http::middleware
