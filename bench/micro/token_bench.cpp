// The access token check that every signed-in request makes: parse, HMAC-SHA256, claim rules.

#include <benchmark/benchmark.h>

#include <chrono>

#include "auth/jwt.hpp"

namespace {

void BM_ValidateAccessToken(benchmark::State& state) {
  const auto authenticator = quorvia::auth::NewJWTAuthenticator(
      "a-secret-of-the-usual-length-for-hs256", "quorviaapi", "quorviaapi");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The issuer and audience repeat the values given to the authenticator, and the expiry lies 3600
  // seconds ahead, so the token stays in date for an hour.
  const quorvia::auth::Claims claims{{"sub", 42},  {"exp", now + 3600},   {"iat", now},
                                     {"nbf", now}, {"iss", "quorviaapi"}, {"aud", "quorviaapi"}};
  const auto token = authenticator->GenerateToken(claims);
  // Signing happens once, before the loop, so only validation is timed. A failed signing reports
  // an error and leaves before the token is dereferenced.
  if (!token) {
    state.SkipWithError("the token could not be made");
    return;
  }
  for (auto _ : state) {
    auto checked = authenticator->ValidateToken(*token);
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_ValidateAccessToken);

}  // namespace
