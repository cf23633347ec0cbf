#include "api/token_validity.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

namespace quorvia::api {
namespace {

using SystemClock = std::chrono::system_clock;

// A claim that holds a whole number of seconds, as the service writes them.
std::optional<std::int64_t> seconds(const auth::Claims& claims, std::string_view name) {
  const auto* value = claims.if_contains(name);
  if (value == nullptr || !value->is_number())
    return std::nullopt;
  const double number = value->to_number<double>();
  // Beyond what a time of issue can be, and what converts to an integer without overflow.
  constexpr double kLimit = 1e15;
  if (!std::isfinite(number) || std::fabs(number) > kLimit)
    return std::nullopt;
  return static_cast<std::int64_t>(std::floor(number));
}

}  // namespace

const util::Error& ErrTokenBeforeReset() {
  static const util::Error error = util::Error::New("token issued before the password was reset");
  return error;
}

std::optional<std::int64_t> issuedAt(const auth::Claims& claims,
                                     std::chrono::nanoseconds refreshLifetime) {
  if (const auto iat = seconds(claims, "iat"))
    return iat;
  if (const auto exp = seconds(claims, "exp"))
    return *exp - std::chrono::duration_cast<std::chrono::seconds>(refreshLifetime).count();
  return std::nullopt;
}

bool issuedBeforeValidFrom(const auth::Claims& claims, const store::User& user,
                           std::chrono::nanoseconds refreshLifetime) {
  if (user.TokensValidFrom == 0)
    return false;
  const std::optional<std::int64_t> issued = issuedAt(claims, refreshLifetime);
  return !issued || *issued < user.TokensValidFrom;
}

boost::asio::awaitable<void> awaitTokensValid(const store::User& user) {
  const SystemClock::time_point validFrom{std::chrono::seconds(user.TokensValidFrom)};
  const auto waitUntil = std::min(validFrom, SystemClock::now() + kMaxIssueWait);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The steady clock paces the wait; the system clock, which the tokens use, decides its end.
  while (SystemClock::now() < waitUntil) {
    timer.expires_after(waitUntil - SystemClock::now());
    const auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec)
      co_return;  // cancelled: the request is ending anyway
  }
}

}  // namespace quorvia::api
