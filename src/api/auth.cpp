#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/api.hpp"
#include "api/auth_payloads.hpp"
#include "api/authorization.hpp"
#include "mailer/client.hpp"
#include "store/errors.hpp"
#include "util/crypto.hpp"

// Registration and activation, log-in and token refresh, forgotten password and reset.

namespace quorvia::api {
namespace {

// The service's name in the mails.
constexpr std::string_view kServiceName = "Quorvia_App";

// An invitation or reset token: the clear text goes into the mailed link only, the digest into
// the database only.
struct mailToken {
  std::string clear;
  std::string digest;
};

// Fails only when the random source does; the request is then answered 500 and nothing else
// is affected.
util::Result<mailToken> newMailToken() {
  auto clear = util::uuidV4();
  if (!clear)
    return clear.error();
  mailToken token;
  token.clear = std::move(clear.value());
  token.digest = util::sha256Hex(token.clear);
  return token;
}

// Sandbox mode (the mail service checks the mail but does not deliver it) everywhere but in
// production, which is named exactly.
bool sandboxFor(const config& cfg) {
  return cfg.env != "production";
}

// Whole seconds since the Unix epoch.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The current year in local time, four digits.
std::string currentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string year = std::to_string(local.tm_year + 1900);
  if (year.size() < 4)
    year.insert(0, 4 - year.size(), '0');
  return year;
}

const util::Error& errNoCPUPool() {
  static const util::Error err = util::Error::New("no CPU pool for bcrypt");
  return err;
}

// Whether bcrypt did not run: the CPU pool refused the work, or skipped it because its client
// had gone or the request's deadline had passed.
bool notHashed(const http::Request& r, const util::Error& err) {
  return is(err, util::ErrQueueFull()) || is(err, util::ErrClientGone()) ||
         (is(err, util::ErrDeadlineExceeded()) && util::Clock::now() >= r.context.deadline());
}

// The reply when bcrypt did not run: 503, except past the request's deadline, which the
// deadline layer answers (504).
void answerNotHashed(const api& app, http::Response& w, const http::Request& r,
                     const util::Error& err) {
  if (util::Clock::now() < r.context.deadline())
    app.serviceUnavailableError(w, r, err);
}

}  // namespace

util::Result<AuthResponse> api::createTokens(const store::User& user) const {
  const auto now = std::chrono::system_clock::now();
  const tokenConfig& tokens = config.auth.token;

  auth::Claims access;
  access["sub"] = user.ID;
  access["exp"] = unixSeconds(now + tokens.exp);
  access["iat"] = unixSeconds(now);
  access["nbf"] = unixSeconds(now);
  access["iss"] = tokens.iss;
  access["aud"] = tokens.aud;
  auto token = authenticator->GenerateToken(access);
  if (!token)
    return token.error();

  auth::Claims refresh;
  refresh["sub"] = user.ID;
  refresh["exp"] = unixSeconds(now + tokens.refreshExp);
  auto refreshToken = authenticator->GenerateRefreshToken(refresh);
  if (!refreshToken)
    return refreshToken.error();

  return AuthResponse{std::move(token.value()), std::move(refreshToken.value())};
}

// POST /v1/authentication/register: stores the inactive user with an invitation and mails the
// activation link; without a mail the registration is undone.
boost::asio::awaitable<void> api::registerUserHandler(http::Request& r, http::Response& w) {
  RegisterUserPayload payload;
  if (auto err = readValidJSON(w, r, payload)) {
    badRequestError(w, r, err);
    co_return;
  }
  if (cpuPool == nullptr) {
    internalServerError(w, r, errNoCPUPool());
    co_return;
  }

  store::User user;
  user.FirstName = payload.FirstName;
  user.LastName = payload.LastName;
  user.Username = payload.Username;
  user.Email = payload.Email;
  user.Role.Name = "user";
  std::string clearPassword = std::move(payload.Password);
  util::Interest interest = r.context.interest();
  if (auto err =
          co_await user.Password.Set(*cpuPool, std::move(clearPassword), std::move(interest))) {
    if (notHashed(r, err)) {
      answerNotHashed(*this, w, r, err);
    } else {
      internalServerError(w, r, err);
    }
    co_return;
  }

  auto made = newMailToken();
  if (!made) {
    internalServerError(w, r, made.error());
    co_return;
  }
  const mailToken& token = made.value();
  std::string digest = token.digest;
  if (auto err = co_await store.Users->CreateAndInvite(r.context.deadline(), user,
                                                       std::move(digest), config.mail.inviteExp)) {
    if (is(err, store::ErrDuplicateEmail()) || is(err, store::ErrDuplicateUsername())) {
      badRequestError(w, r, err);
    } else {
      internalServerError(w, r, err);
    }
    co_return;
  }

  const std::string activationURL = config.frontEndURL + "/confirm/" + token.clear;
  ::quorvia::mailer::TemplateData data;
  data["ServiceName"] = std::string(kServiceName);
  data["Username"] = user.Username;
  data["ActivationURL"] = activationURL;
  std::string templateFile(::quorvia::mailer::kUserActivationTemplate);
  std::string username = user.Username;
  std::string email = user.Email;
  const ::quorvia::mailer::SendResult sent =
      co_await mailer->Send(std::move(templateFile), std::move(username), std::move(email),
                            std::move(data), sandboxFor(config));
  if (sent.error) {
    logger.error("failed to send welcome email", {{"error", sent.error.text()}});
    if (auto err = co_await store.Users->Delete(r.context.deadline(), user.ID)) {
      logger.error("failed to rollback user creation", {{"error", err.text()}});
    }
    internalServerError(w, r, sent.error);
    co_return;
  }
  logger.info("email sent", {{"status code", sent.status}});

  UserWithToken reply;
  reply.User = std::move(user);
  if (auto err = jsonResponse(w, 201, reply))
    internalServerError(w, r, err);
}

// PUT /v1/users/activate/{token}.
boost::asio::awaitable<void> api::activateUserHandler(http::Request& r, http::Response& w) {
  std::string token(r.pathParam("token"));
  if (auto err = co_await store.Users->Activate(r.context.deadline(), std::move(token))) {
    if (is(err, store::ErrNotFound())) {
      notFoundError(w, r, err);
    } else {
      internalServerError(w, r, err);
    }
    co_return;
  }
  w.writeHeader(204);
}

// POST /v1/authentication/token: e-mail and password for an access and a refresh token.
boost::asio::awaitable<void> api::createTokenHandler(http::Request& r, http::Response& w) {
  CredentialsPayload payload;
  if (auto err = readValidJSON(w, r, payload)) {
    badRequestError(w, r, err);
    co_return;
  }
  if (cpuPool == nullptr) {
    internalServerError(w, r, errNoCPUPool());
    co_return;
  }
  // A place in bcrypt's queue first: a log-in that it could not take is refused before it
  // costs a lookup.
  util::WorkPool::Admission place = cpuPool->admit();
  if (!place) {
    serviceUnavailableError(w, r, util::ErrQueueFull());
    co_return;
  }

  std::string email = payload.Email;
  auto found = co_await store.Users->GetByEmail(r.context.deadline(), std::move(email));
  if (!found) {
    // Only active users are found: an unknown address and an account not yet activated get
    // the same answer.
    if (is(found.error(), store::ErrNotFound())) {
      unauthorizedError(w, r, found.error());
    } else {
      internalServerError(w, r, found.error());
    }
    co_return;
  }
  const store::User& user = found.value();

  std::string clearPassword = std::move(payload.Password);
  util::Interest interest = r.context.interest();
  if (auto err = co_await user.Password.Compare(*cpuPool, std::move(clearPassword),
                                                std::move(interest), std::move(place))) {
    if (notHashed(r, err)) {
      answerNotHashed(*this, w, r, err);
    } else {
      unauthorizedError(w, r, err);
    }
    co_return;
  }

  auto tokens = createTokens(user);
  if (!tokens) {
    internalServerError(w, r, tokens.error());
    co_return;
  }
  if (auto err = jsonResponse(w, 201, tokens.value()))
    internalServerError(w, r, err);
}

// POST /v1/authentication/refresh: a new token pair for the bearer of any unexpired token the
// service signed. The user is read from the database, not the cache.
boost::asio::awaitable<void> api::refreshTokenHandler(http::Request& r, http::Response& w) {
  const std::string_view header = r.header("Authorization");
  if (header.empty()) {
    unauthorizedError(w, r, util::Error::New("refresh token is required"));
    co_return;
  }
  const std::optional<std::string_view> bearer = bearerToken(header);
  if (!bearer) {
    unauthorizedError(w, r, util::Error::New("invalid Authorization header"));
    co_return;
  }
  const auto validated = authenticator->ValidateRefreshToken(*bearer);
  if (!validated) {
    unauthorizedError(w, r, validated.error());
    co_return;
  }
  const std::optional<std::int64_t> id = subjectID(validated.value().claims);
  if (!id) {
    unauthorizedError(w, r, util::Error::New("invalid token"));
    co_return;
  }

  auto found = co_await store.Users->GetByID(r.context.deadline(), *id);
  if (!found) {
    unauthorizedError(w, r, found.error());
    co_return;
  }
  auto tokens = createTokens(found.value());
  if (!tokens) {
    unauthorizedError(w, r, tokens.error());
    co_return;
  }
  if (auto err = jsonResponse(w, 201, tokens.value()))
    internalServerError(w, r, err);
}

// POST /v1/authentication/forgot-password: stores a reset request and mails the reset link.
boost::asio::awaitable<void> api::forgotPasswordHandler(http::Request& r, http::Response& w) {
  ForgotPasswordPayload payload;
  if (auto err = readValidJSON(w, r, payload)) {
    badRequestError(w, r, err);
    co_return;
  }

  std::string email = payload.Email;
  auto found = co_await store.Users->GetByEmail(r.context.deadline(), std::move(email));
  if (!found) {
    if (is(found.error(), store::ErrNotFound())) {
      badRequestError(w, r, found.error());
    } else {
      internalServerError(w, r, found.error());
    }
    co_return;
  }
  const store::User& user = found.value();

  auto made = newMailToken();
  if (!made) {
    internalServerError(w, r, made.error());
    co_return;
  }
  const mailToken& token = made.value();
  std::string digest = token.digest;
  if (auto err = co_await store.Users->PasswordResetRequest(
          r.context.deadline(), user.ID, std::move(digest), config.mail.passwordRefreshExp)) {
    internalServerError(w, r, err);
    co_return;
  }

  const std::string updateURL = config.frontEndURL + "/reset-password/" + token.clear;
  ::quorvia::mailer::TemplateData data;
  data["Username"] = user.Username;
  data["ServiceName"] = std::string(kServiceName);
  data["UpdateURL"] = updateURL;
  data["Email"] = user.Email;
  data["CurrentYear"] = currentYear();
  std::string templateFile(::quorvia::mailer::kForgotPasswordTemplate);
  std::string username = user.Username;
  std::string recipient = user.Email;
  const ::quorvia::mailer::SendResult sent =
      co_await mailer->Send(std::move(templateFile), std::move(username), std::move(recipient),
                            std::move(data), sandboxFor(config));
  // The stored reset request stays even when the mail fails; it simply goes unused.
  if (sent.error) {
    internalServerError(w, r, sent.error);
    co_return;
  }
  logger.info("email sent", {{"status code", sent.status}});

  const std::string empty;
  if (auto err = jsonResponse(w, 201, empty))
    internalServerError(w, r, err);
}

// PUT /v1/users/reset-password/{token}: the new password, twice.
boost::asio::awaitable<void> api::resetPasswordHandler(http::Request& r, http::Response& w) {
  std::string token(r.pathParam("token"));
  resetPasswordPayload payload;
  if (auto err = readValidJSON(w, r, payload)) {
    badRequestError(w, r, err);
    co_return;
  }
  std::string newPassword = std::move(payload.NewPassword);
  if (auto err = co_await store.Users->ResetPassword(r.context.interest(), std::move(token),
                                                     std::move(newPassword))) {
    if (is(err, store::ErrNotFound())) {
      notFoundError(w, r, err);
    } else if (notHashed(r, err)) {
      answerNotHashed(*this, w, r, err);
    } else {
      internalServerError(w, r, err);
    }
    co_return;
  }
  w.writeHeader(204);
}

}  // namespace quorvia::api
