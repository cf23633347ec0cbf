// templates/forgot_password.tmpl: the password-reset mail.
// Reads Username, ServiceName and UpdateURL.

#include "mailer/templates/templates.hpp"

namespace quorvia::mailer::templates {

// Constant-initialised, so it is ready before any dynamic initialisation runs.
const std::string_view kForgotPassword = R"tmpl(
{{define "subject"}} Reset Your Password - {{.ServiceName}} {{end}}

{{define "body"}}<!doctype html>
<html>
  <head>
    <meta name="viewport" content="width=device-width" />
    <meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />
  </head>
  <body>
    <p>Hello {{.Username}},</p>
    <p>We received a request to reset your password. If you did not make it, you can ignore this e-mail.</p>
    <p>Follow the link below to reset your password:</p>
    <p><a href="{{.UpdateURL}}">{{.UpdateURL}}</a></p>
    <p>If the link does not open, copy it into your browser by hand.</p>
    <p>If you have any questions, please contact our support team.</p>
    <p>Thanks,</p>
    <p>The {{.ServiceName}} Team</p>
  </body>
</html>
{{end}}
)tmpl";

}  // namespace quorvia::mailer::templates
