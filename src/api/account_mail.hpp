#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "api/api.hpp"
#include "mailer/template_data.hpp"
#include "store/records.hpp"
#include "util/place_limit.hpp"

// The account mails (invitation, reset) of the handlers in auth.cpp: a place among the mails
// under way taken at the door, a wait for the mail bounded by the request's deadline and by the
// server's stop, and the reply when the mail did not go out.

namespace quorvia::api {

// How long undoing what a request stored for a mail that did not go out may take. A deadline of
// its own: the request's may be nearly over, or the server stopping.
inline constexpr std::chrono::seconds kRollbackTimeout{2};

// What a request keeps of its deadline after its wait for mail, for the undoing and the reply.
// The deadline is that of the reply too (a later one would be dropped), so the wait ends before.
inline constexpr std::chrono::seconds kAfterMailReserve =
    kRollbackTimeout + std::chrono::seconds(1);

// A place among the mails under way for a handler that stores something before it mails, so
// that a mail the mail pool cannot start soon is refused before anything is stored: nothing
// after answering 503 with Retry-After (every place is taken, or the server is stopping).
// Without app.mailPlaces the place is empty and mail is not bounded.
std::optional<util::PlaceLimit::Place> admitToMail(const api& app, http::Response& w,
                                                   const http::Request& r);

// How an account mail ended: error is empty once the mail service took it (with any status,
// which the log line "email sent" shows); stopped tells that it was given up because the server
// is stopping.
struct AccountMail {
  util::Error error;
  bool stopped = false;
};

// Sends one of the account mails to user, in sandbox mode outside production. Waits until the
// mail is sent or has failed, but not past the request's deadline less kAfterMailReserve, nor
// past the start of the server's stop. The caller holds its place from admitToMail until it has
// also undone what it stored, so the place bounds the accounts that wait on mail.
boost::asio::awaitable<AccountMail> sendAccountMail(const api& app, std::string_view templateFile,
                                                    const store::User& user,
                                                    mailer::TemplateData data,
                                                    const http::Request& r);

// The reply to a mail that did not go out: 503 with Retry-After when the server is stopping (the
// client may try another instance), else 500.
void answerMailError(const api& app, http::Response& w, const http::Request& r,
                     const AccountMail& mail);

}  // namespace quorvia::api
