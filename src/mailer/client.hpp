#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "mailer/template_data.hpp"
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

// Sends the service's mails. One instance is shared by all requests and may send several mails
// at once.
class Client {
 public:
  virtual ~Client() = default;

  // Renders templateFile (a file of the built-in templates folder) with data and sends it as
  // one HTML mail to username <email>. isSandbox asks the mail service to check the mail
  // without delivering it. Completes on the caller's executor.
  virtual boost::asio::awaitable<SendResult> Send(std::string templateFile, std::string username,
                                                  std::string email, TemplateData data,
                                                  bool isSandbox) = 0;
};

}  // namespace quorvia::mailer
