// templates/user_activation.tmpl: the invitation mail sent after registration.
// Reads ServiceName, Username and ActivationURL.

#include "mailer/templates/templates.hpp"

namespace quorvia::mailer::templates {

// Constant-initialised, so it is ready before any dynamic initialisation runs.
const std::string_view kUserActivation = R"tmpl(
{{define "subject"}} Finish Registration with {{.ServiceName}} {{end}}

{{define "body"}}<!doctype html>
<html>
  <head>
    <meta name="viewport" content="width=device-width" />
    <meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />
  </head>
  <body>
    <p>Hi {{.Username}},</p>
    <p>Thanks for signing up for {{.ServiceName}}. We are glad to have you on board!</p>
    <p>Before you can start using {{.ServiceName}}, please confirm your e-mail address by following the link below:</p>
    <p><a href="{{.ActivationURL}}">{{.ActivationURL}}</a></p>
    <p>You can also activate your account by hand with the code at the end of that link.</p>
    <p>If you did not sign up for {{.ServiceName}}, you can safely ignore this e-mail.</p>
    <p>Thanks,</p>
    <p>The {{.ServiceName}} Team</p>
  </body>
</html>
{{end}}
)tmpl";

}  // namespace quorvia::mailer::templates
