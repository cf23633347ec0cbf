#pragma once

#include <boost/asio/awaitable.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "mailer/template_data.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"

namespace quorvia::mailer {

// The built-in template files.
inline constexpr std::string_view kUserActivationTemplate = "user_activation.tmpl";
inline constexpr std::string_view kForgotPasswordTemplate = "forgot_password.tmpl";

// What Send gives back. status is the HTTP status of the mail service's answer when a request
// was completed (any status, 4xx and 5xx included, and then error is empty); -1 when the
// template could not be rendered or every attempt failed, and error says why.
struct SendResult {
  int status = -1;
  util::Error error;
};

// How long the caller waits for a mail. Send gives up (ErrMailAbandoned) at the deadline or as
// soon as a stop is requested: the attempt under way is cut short (no attempt runs past the
// deadline) and no other is made.
struct MailWait {
  util::Deadline deadline = util::kNoDeadline;
  std::stop_token stop;
};

// "mail abandoned": the caller stopped waiting before the mail was sent or had failed; whether
// the mail service received it is unknown.
const util::Error& ErrMailAbandoned();

// Sends the service's mails. One instance is shared by all requests and may send several mails
// at once.
class Client {
 public:
  virtual ~Client() = default;

  // Renders templateFile (a file of the built-in templates folder) with data and sends it as
  // one HTML mail to username <email>. isSandbox asks the mail service to check the mail
  // without delivering it. Completes on the caller's executor, within wait.
  virtual boost::asio::awaitable<SendResult> Send(std::string templateFile, std::string username,
                                                  std::string email, TemplateData data,
                                                  bool isSandbox, MailWait wait) = 0;
};

}  // namespace quorvia::mailer
