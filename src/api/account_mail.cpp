/*
 * Bounds, sends and answers for the mails that account handlers wait on. A handler calls
 * admitToMail before storing anything, keeps the place, awaits sendAccountMail and hands a failed
 * result to answerMailError. The application's stop source links these steps: it turns new mails
 * away, ends waits under way and selects the error reply.
 */
#include "api/account_mail.hpp"

#include <string>
#include <utility>

#include "mailer/client.hpp"

namespace quorvia::api {
namespace {

// "server is stopping".
const util::Error& ErrStopping() {
  static const util::Error error = util::Error::New("server is stopping");
  return error;
}

// Sandbox mode (the mail service checks the mail but does not deliver it) everywhere but in
// production, which is named exactly.
bool sandboxFor(const config& cfg) {
  return cfg.env != "production";
}

// "too many mails under way".
const util::Error& ErrMailBusy() {
  static const util::Error error = util::Error::New("too many mails under way");
  return error;
}

}  // namespace

std::optional<util::PlaceLimit::Place> admitToMail(const api& app, http::Response& w,
                                                   const http::Request& r) {
  // Checked before the places, so a stopping server refuses even when mail is unbounded.
  if (app.stopping.stop_requested()) {
    app.serviceUnavailableError(w, r, ErrStopping());
    return std::nullopt;
  }
  // The optional is engaged though its place is empty; callers test only the optional, so the
  // request goes on.
  if (app.mailPlaces == nullptr)
    return util::PlaceLimit::Place();
  util::PlaceLimit::Place place = app.mailPlaces->take();
  if (!place) {
    app.serviceUnavailableError(w, r, ErrMailBusy());
    return std::nullopt;
  }
  return place;
}

boost::asio::awaitable<AccountMail> sendAccountMail(const api& app, std::string_view templateFile,
                                                    const store::User& user,
                                                    mailer::TemplateData data,
                                                    const http::Request& r) {
  std::string file(templateFile);
  std::string username = user.Username;
  std::string email = user.Email;
  mailer::MailWait wait;
  // With 10 s left the wait ends after 7 s, keeping 3 s; kNoDeadline passes through unreduced.
  wait.deadline = r.context.deadline() == util::kNoDeadline
                      ? util::kNoDeadline
                      : r.context.deadline() - kAfterMailReserve;
  wait.stop = app.stopping.get_token();
  const mailer::SendResult sent =
      co_await app.mailer->Send(std::move(file), std::move(username), std::move(email),
                                std::move(data), sandboxFor(app.config), std::move(wait));
  if (!sent.error) {
    app.logger.info("email sent", {{"status code", sent.status}});
    co_return AccountMail{};
  }
  // Read after the wait: once the stop has begun, any send error counts as stopped.
  co_return AccountMail{sent.error, app.stopping.stop_requested()};
}

void answerMailError(const api& app, http::Response& w, const http::Request& r,
                     const AccountMail& mail) {
  if (mail.stopped)
    app.serviceUnavailableError(w, r, mail.error);
  else
    app.internalServerError(w, r, mail.error);
}

}  // namespace quorvia::api
