/*
 * Makes sure each request carries an ID, either the one it came with or a fresh one from a shared
 * source. The source joins a prefix, fixed when it is built, to an atomic counter, so threads need
 * no lock to draw different IDs.
 */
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
  // The array starts zeroed and its last byte is withheld from the call, so the name is always
  // terminated.
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0')
    return "localhost";
  return std::string(name.data());
}

}  // namespace

std::string RequestIdSource::next() {
  std::string id;
  writeNext(id);
  return id;
}

void RequestIdSource::writeNext(std::string& id) {
  // fetch_add gives the old value, hence the + 1. Relaxed order is enough, as the number guards no
  // other data.
  const std::uint64_t number = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  const auto length = static_cast<int>(end - digits);
  id.clear();
  id.reserve(prefix_.size() + 1 + kCounterDigits + 4);
  id += prefix_;
  id += '-';
  // Pads short numbers: 42 has two digits and gets four zeros, "000042". Longer ones such as
  // 1234567 are written whole.
  if (length < kCounterDigits)
    id.append(static_cast<std::size_t>(kCounterDigits - length), '0');
  id.append(digits, end);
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
  // A local static is built once, even when several threads come here first, so the prefix stays
  // the same for the whole process.
  static RequestIdSource source(makeRequestIdPrefix());
  return source;
}

namespace {

class RequestIdLayer final : public PlainLayer {
 public:
  explicit RequestIdLayer(RequestIdSource& source) : source_(source) {}
  bool before(Request& r, Response& /*w*/, LayerMark& /*mark*/) const override {
    const std::string_view given = r.header("X-Request-Id");
    if (given.empty())
      source_.writeNext(r.requestId);
    else
      r.requestId.assign(given);
    return true;
  }

 private:
  RequestIdSource& source_;
};

}  // namespace

Step RequestID(RequestIdSource& source) {
  return Step(std::make_shared<RequestIdLayer>(source));
}

}  // namespace quorvia::http::middleware
