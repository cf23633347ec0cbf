/*
 * Renders a template into subject and body, and turns a finished message into the JSON body of the
 * mail-send request. The JSON is built by nested ObjectWriter objects that all append to one
 * string. Their constructors and destructors write the braces, so the scopes decide where each
 * object closes.
 */
#include "mailer/message.hpp"

#include "mailer/template.hpp"
#include "mailer/templates/templates.hpp"
#include "util/json_string.hpp"

namespace quorvia::mailer {
namespace {

// Writes the members of one JSON object, with the commas between them.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member; the caller appends its value.
  std::string& key(std::string_view name) {
    if (!first_)
      out_ += ',';
    first_ = false;
    util::appendJsonString(out_, name);
    out_ += ':';
    return out_;
  }

  // A text member, left out when the text is empty.
  void text(std::string_view name, std::string_view value) {
    // Tested before key() is called, as that would already have written the comma and the name.
    if (!value.empty())
      util::appendJsonString(key(name), value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void appendAddress(std::string& out, const MailAddress& address) {
  ObjectWriter object(out);
  object.text("name", address.name);
  object.text("email", address.email);
}

}  // namespace

util::Result<RenderedMail> renderMail(std::string_view templateFile, const TemplateData& data) {
  const std::string path = "templates/" + std::string(templateFile);
  const auto file = templates::builtinFile(path);
  if (!file)
    return util::Error::New("template " + path + " does not exist");
  auto parsed = parseTemplate(path, *file);
  if (!parsed)
    return parsed.error();
  // The subject is plain text, where HTML escaping would show an ampersand as a literal entity;
  // the body is HTML, so it is rendered with escaping.
  auto subject = parsed->render("subject", data, Escape::none);
  if (!subject)
    return subject.error();
  auto body = parsed->render("body", data, Escape::html);
  if (!body)
    return body.error();
  return RenderedMail{std::move(subject.value()), std::move(body.value())};
}

std::string buildSendRequestBody(const MailMessage& message) {
  std::string out;
  out.reserve(message.htmlBody.size() + 512);
  {
    // The enclosing block destroys mail, and so writes the last brace, before out is returned.
    ObjectWriter mail(out);
    appendAddress(mail.key("from"), message.from);
    mail.text("subject", message.subject);
    {
      std::string& list = mail.key("personalizations");
      list += '[';
      {
        // Has to be destroyed before the closing bracket is appended, hence the block of its own.
        ObjectWriter personalization(list);
        std::string& to = personalization.key("to");
        to += '[';
        appendAddress(to, message.to);
        to += ']';
      }
      list += ']';
    }
    {
      std::string& list = mail.key("content");
      list += '[';
      {
        ObjectWriter content(list);
        content.text("type", "text/html");
        content.text("value", message.htmlBody);
      }
      list += ']';
    }
    {
      // The two writers are destroyed in reverse order, so sandbox closes before settings:
      // "mail_settings":{"sandbox_mode":{"enable":true}}.
      ObjectWriter settings(mail.key("mail_settings"));
      ObjectWriter sandbox(settings.key("sandbox_mode"));
      sandbox.key("enable") += message.sandbox ? "true" : "false";
    }
  }
  return out;
}

}  // namespace quorvia::mailer
