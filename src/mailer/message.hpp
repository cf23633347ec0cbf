#pragma once

#include <string>
#include <string_view>

#include "mailer/template_data.hpp"
#include "util/result.hpp"

namespace quorvia::mailer {

// The subject and HTML body of one mail, rendered from a built-in template.
struct RenderedMail {
  std::string subject;
  std::string body;
};

// Parses "templates/" + templateFile from the built-in folder (on every call; nothing is
// cached) and renders its "subject" block as plain text and its "body" block with the values
// escaped for HTML. An unknown file, a parse error or a field that data lacks is an error.
util::Result<RenderedMail> renderMail(std::string_view templateFile, const TemplateData& data);

struct MailAddress {
  std::string name;
  std::string email;
};

// One HTML mail to one recipient, as the mail-send API takes it.
struct MailMessage {
  MailAddress from;
  MailAddress to;
  std::string subject;
  std::string htmlBody;
  bool sandbox = false;  // the API checks the request and answers without delivering
};

// The JSON body of the mail-send request, members in this order: "from" {"name", "email"},
// "subject", "personalizations" [{"to": [{"name", "email"}]}], "content" [{"type":
// "text/html", "value"}], "mail_settings" {"sandbox_mode": {"enable"}}. Text members whose
// value is empty are left out; "enable" is always written.
std::string buildSendRequestBody(const MailMessage& message);

}  // namespace quorvia::mailer
