#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/account_mail.hpp"
#include "api/api.hpp"
#include "api/auth_payloads.hpp"
#include "api/authorization.hpp"
#include "api/token_validity.hpp"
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
struct MailToken {
  std::string clear;
  std::string digest;
};

// Fails only when the random source does; the request is then answered 500 and nothing else
// is affected.
util::Result<MailToken> newMailToken() {
  auto clear = util::uuidV4();
  if (!clear)
    return clear.error();
  MailToken token;
  token.clear = std::move(clear.value());
  token.digest = util::sha256Hex(token.clear);
  return token;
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

// A place in bcrypt's queue for the request's client, taken at the door, so that a request the
// queue cannot take is refused before it costs a lookup. Empty after answering: 500 without a
// CPU pool, 503 when the queue is full or the client holds its whole share of it.
util::WorkPool::Admission admitToBcrypt(const api& app, http::Response& w, const http::Request& r) {
  if (app.cpuPool == nullptr) {
    app.internalServerError(w, r, errNoCPUPool());
    return {};
  }
  util::WorkPool::Admission place = app.cpuPool->admit(r.clientAddr);
  if (!place)
    app.serviceUnavailableError(w, r, util::ErrQueueFull());
  return place;
}

// The reply to a failed hash or compare: as answerNotHashed when bcrypt did not run, else the
// route's own reply.
void answerBcryptError(const api& app, http::Response& w, const http::Request& r,
                       const util::Error& err, api::ErrorReply otherwise) {
  if (notHashed(r, err))
    answerNotHashed(app, w, r, err);
  else
    (app.*otherwise)(w, r, err);
}

// bcrypt for the account handlers, the only callers of password's Set and Compare: on the CPU
// pool, for as long as the request is still wanted. place is a place in the pool's queue taken
// before, if any.
boost::asio::awaitable<util::Error> hashPassword(const api& app, store::password& holder,
                                                 std::string clear, const http::Request& r,
                                                 util::WorkPool::Admission place = {}) {
  util::Interest interest = r.context.interest();
  co_return co_await holder.Set(*app.cpuPool, std::move(clear), interest, std::move(place));
}

boost::asio::awaitable<util::Error> comparePassword(const api& app, const store::password& holder,
                                                    std::string clear, const http::Request& r,
                                                    util::WorkPool::Admission place) {
  util::Interest interest = r.context.interest();
  co_return co_await holder.Compare(*app.cpuPool, std::move(clear), interest, std::move(place));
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
  if (auto err = readValidJSON(w, r, payload))
    co_return badRequestError(w, r, err);
  util::WorkPool::Admission place = admitToBcrypt(*this, w, r);
  if (!place)
    co_return;
  // Held until the reply: until the mail has ended and what was stored for it is undone.
  const std::optional<util::PlaceLimit::Place> mailPlace = admitToMail(*this, w, r);
  if (!mailPlace)
    co_return;

  store::User user;
  user.FirstName = std::move(payload.FirstName);
  user.LastName = std::move(payload.LastName);
  user.Username = std::move(payload.Username);
  user.Email = std::move(payload.Email);
  user.Role.Name = "user";
  if (auto err = co_await hashPassword(*this, user.Password, std::move(payload.Password), r,
                                       std::move(place)))
    co_return answerBcryptError(*this, w, r, err, &api::internalServerError);

  auto token = newMailToken();
  if (!token)
    co_return internalServerError(w, r, token.error());
  if (auto err = co_await store.Users->CreateAndInvite(r.context.deadline(), user, token->digest,
                                                       config.mail.inviteExp)) {
    if (is(err, store::ErrDuplicateEmail()) || is(err, store::ErrDuplicateUsername()))
      co_return badRequestError(w, r, err);
    co_return internalServerError(w, r, err);
  }

  mailer::TemplateData data{{"ServiceName", std::string(kServiceName)},
                            {"Username", user.Username},
                            {"ActivationURL", config.frontEndURL + "/confirm/" + token->clear}};
  const AccountMail mail =
      co_await sendAccountMail(*this, mailer::kUserActivationTemplate, user, std::move(data), r);
  if (mail.error) {
    logger.error("failed to send welcome email", {{"error", mail.error.text()}});
    if (auto undone = co_await store.Users->Delete(util::Clock::now() + kRollbackTimeout, user.ID))
      logger.error("failed to rollback user creation", {{"error", undone.text()}});
    co_return answerMailError(*this, w, r, mail);
  }
  respond(w, r, 201, UserWithToken{std::move(user), ""});
}

// PUT /v1/users/activate/{token}.
boost::asio::awaitable<void> api::activateUserHandler(http::Request& r, http::Response& w) {
  std::string token(r.pathParam("token"));
  if (auto err = co_await store.Users->Activate(r.context.deadline(), std::move(token)))
    co_return answerStoreError(w, r, err);
  w.writeHeader(204);
}

// POST /v1/authentication/token: e-mail and password for an access and a refresh token.
boost::asio::awaitable<void> api::createTokenHandler(http::Request& r, http::Response& w) {
  CredentialsPayload payload;
  if (auto err = readValidJSON(w, r, payload))
    co_return badRequestError(w, r, err);
  util::WorkPool::Admission place = admitToBcrypt(*this, w, r);
  if (!place)
    co_return;
  // Only active users are found: an unknown address and an account not yet activated get the
  // same answer, after the same bcrypt comparison as a wrong password, so that neither the
  // answer nor its time tells which addresses have accounts.
  auto user = co_await store.Users->GetByEmail(r.context.deadline(), std::move(payload.Email));
  if (!user) {
    if (is(user.error(), store::ErrNotFound())) {
      store::password decoy;
      decoy.hash = store::kDecoyHash;
      const util::Error err =
          co_await comparePassword(*this, decoy, std::move(payload.Password), r, std::move(place));
      if (notHashed(r, err))
        co_return answerNotHashed(*this, w, r, err);
    }
    co_return answerStoreError(w, r, user.error(), &api::unauthorizedError);
  }
  if (auto err = co_await comparePassword(*this, user->Password, std::move(payload.Password), r,
                                          std::move(place)))
    co_return answerBcryptError(*this, w, r, err, &api::unauthorizedError);
  co_await awaitTokensValid(*user);
  auto tokens = createTokens(*user);
  if (!tokens)
    co_return internalServerError(w, r, tokens.error());
  respond(w, r, 201, *tokens);
}

// POST /v1/authentication/refresh: a new token pair for the bearer of any unexpired token the
// service signed. The user is read from the database, not the cache.
boost::asio::awaitable<void> api::refreshTokenHandler(http::Request& r, http::Response& w) {
  const util::Result<BearerSubject> bearer =
      bearerSubject(r.header("Authorization"), *authenticator,
                    &auth::Authenticator::ValidateRefreshToken, "refresh token is required");
  if (!bearer)
    co_return unauthorizedError(w, r, bearer.error());

  auto user = co_await store.Users->GetByID(r.context.deadline(), bearer->userID);
  if (!user)
    co_return unauthorizedError(w, r, user.error());
  if (issuedBeforeValidFrom(bearer->token.claims, *user, config.auth.token.refreshExp))
    co_return unauthorizedError(w, r, ErrTokenBeforeReset());
  co_await awaitTokensValid(*user);
  auto tokens = createTokens(*user);
  if (!tokens)
    co_return unauthorizedError(w, r, tokens.error());
  respond(w, r, 201, *tokens);
}

// POST /v1/authentication/forgot-password: stores a reset request and mails the reset link, at
// most once per address and RESET_MAIL_INTERVAL. A request within the interval is answered as if
// it had mailed, so the reply does not tell whether a mail went out.
boost::asio::awaitable<void> api::forgotPasswordHandler(http::Request& r, http::Response& w) {
  ForgotPasswordPayload payload;
  if (auto err = readValidJSON(w, r, payload))
    co_return badRequestError(w, r, err);
  // Held until the reply: until the mail has ended and what was stored for it is undone.
  const std::optional<util::PlaceLimit::Place> mailPlace = admitToMail(*this, w, r);
  if (!mailPlace)
    co_return;
  auto user = co_await store.Users->GetByEmail(r.context.deadline(), std::move(payload.Email));
  if (!user)
    co_return answerStoreError(w, r, user.error(), &api::badRequestError);

  auto token = newMailToken();
  if (!token)
    co_return internalServerError(w, r, token.error());
  const auto claimedAt = std::chrono::system_clock::now();
  auto claimed = co_await store.Users->ClaimResetMail(r.context.deadline(), user->ID, claimedAt,
                                                      config.mail.resetMailInterval);
  if (!claimed)
    co_return internalServerError(w, r, claimed.error());
  if (!*claimed)
    co_return respond(w, r, 201, std::string());
  // Without a mail the claim is given back, so the address may be mailed again at once.
  const auto releaseClaim = [&]() -> boost::asio::awaitable<void> {
    if (auto released = co_await store.Users->ReleaseResetMail(
            util::Clock::now() + kRollbackTimeout, user->ID, claimedAt))
      logger.error("failed to release the reset mail's interval", {{"error", released.text()}});
  };
  if (auto err = co_await store.Users->PasswordResetRequest(
          r.context.deadline(), user->ID, token->digest, config.mail.passwordRefreshExp)) {
    co_await releaseClaim();
    co_return internalServerError(w, r, err);
  }

  mailer::TemplateData data{{"Username", user->Username},
                            {"ServiceName", std::string(kServiceName)},
                            {"UpdateURL", config.frontEndURL + "/reset-password/" + token->clear},
                            {"Email", user->Email},
                            {"CurrentYear", currentYear()}};
  // The stored reset request stays even when the mail fails; it simply goes unused.
  const AccountMail mail =
      co_await sendAccountMail(*this, mailer::kForgotPasswordTemplate, *user, std::move(data), r);
  if (mail.error) {
    co_await releaseClaim();
    co_return answerMailError(*this, w, r, mail);
  }
  respond(w, r, 201, std::string());
}

// PUT /v1/users/reset-password/{token}: the new password, twice. bcrypt may wait in the CPU
// pool's queue, so it runs before the store's transaction, which then holds no connection
// meanwhile; a token that matches nothing costs no hashing, as it is looked up first.
boost::asio::awaitable<void> api::resetPasswordHandler(http::Request& r, http::Response& w) {
  std::string token(r.pathParam("token"));
  resetPasswordPayload payload;
  if (auto err = readValidJSON(w, r, payload))
    co_return badRequestError(w, r, err);
  util::WorkPool::Admission place = admitToBcrypt(*this, w, r);
  if (!place)
    co_return;
  auto owner = co_await store.Users->GetByPasswordToken(r.context.deadline(), token);
  if (!owner)
    co_return answerStoreError(w, r, owner.error());

  store::password newPassword;
  if (auto err = co_await hashPassword(*this, newPassword, std::move(payload.NewPassword), r,
                                       std::move(place)))
    co_return answerBcryptError(*this, w, r, err, &api::internalServerError);
  if (auto err = co_await store.Users->ResetPassword(r.context.deadline(), std::move(token),
                                                     std::move(newPassword)))
    co_return answerStoreError(w, r, err);
  // The cached copy still says the user's old tokens are valid: it goes, and the next lookup
  // reads the user afresh.
  if (config.redisCfg.enabled) {
    if (auto err = co_await cacheStore.Users->Delete(r.context.deadline(), owner->ID))
      logger.error("failed to drop the cached user after a password reset",
                   {{"error", err.text()}});
  }
  w.writeHeader(204);
}

}  // namespace quorvia::api
