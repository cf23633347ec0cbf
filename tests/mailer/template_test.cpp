// The template renderer and the two built-in mail templates.

#include "mailer/template.hpp"

#include <gtest/gtest.h>

#include "mailer/client.hpp"
#include "mailer/message.hpp"

namespace quorvia::mailer {
namespace {

TEST(MailTemplate, RendersBlocksExactlyWithFieldsEscapedOnlyInHtml) {
  // Text outside the blocks, including the action in it, must have no effect: .Outside is not in
  // the data, and yet rendering succeeds. Spaces inside an action are allowed.
  const auto parsed = parseTemplate("t.tmpl", R"(ignored {{.Outside}} text
{{define "subject"}}  Hi {{ .Name }}! {{end}}
{{/* a comment */}}
{{define "body"}}<p>{{.Name}}</p>{{/* inline */}}<a href="{{.Link}}">x</a>{{end}})");
  // The streamed text is evaluated only if the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(parsed) << parsed.error().text();
  const TemplateData data{{"Name", R"(<b>"Tom" & 'Jerry'</b>)"}, {"Link", "http://x/?a=1&b=2"}};

  // The spaces at both ends of the block belong to the result, and without escaping the name comes
  // through unchanged.
  const auto subject = parsed->render("subject", data, Escape::none);
  ASSERT_TRUE(subject) << subject.error().text();
  EXPECT_EQ(*subject, R"(  Hi <b>"Tom" & 'Jerry'</b>! )");

  const auto body = parsed->render("body", data, Escape::html);
  ASSERT_TRUE(body) << body.error().text();
  // Quotes become the numeric entities &#34; and &#39;. The link inside the href attribute is
  // escaped by the same rule as ordinary text, so its & turns into &amp;.
  EXPECT_EQ(*body,
            "<p>&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;</p>"
            "<a href=\"http://x/?a=1&amp;b=2\">x</a>");
}

TEST(MailTemplate, RenderingErrors) {
  // Parsing accepts any well-formed field name, because the data is only known when rendering. A
  // missing field is therefore a rendering error, not a parse error and not an empty text.
  const auto parsed = parseTemplate("t.tmpl", R"({{define "body"}}a{{.Missing}}b{{end}})");
  ASSERT_TRUE(parsed) << parsed.error().text();

  const auto missingField = parsed->render("body", {{"Other", "x"}}, Escape::html);
  ASSERT_FALSE(missingField);
  EXPECT_EQ(missingField.error().text(),
            R"(template t.tmpl: block "body": no field "Missing" in the data)");

  // Here the data is complete, so the only thing wrong is the block name.
  const auto missingBlock = parsed->render("subject", {{"Missing", "x"}}, Escape::none);
  ASSERT_FALSE(missingBlock);
  EXPECT_EQ(missingBlock.error().text(), R"(template t.tmpl: no block "subject")");
}

TEST(MailTemplate, RefusesMalformedTemplates) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a\n{{define \"body\"}}x{{.Name}", "template t.tmpl:2: unclosed action"},
      {"{{end}}", "template t.tmpl:1: {{end}} outside a block"},
      {"{{define \"body\"}}\nx", "template t.tmpl:1: block \"body\" has no {{end}}"},
      {"{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}",
       "template t.tmpl:1: block \"b\" defined inside block \"a\""},
      {"{{define \"a\"}}{{end}}\n{{define \"a\"}}{{end}}",
       "template t.tmpl:2: block \"a\" defined twice"},
      {"{{define \"a\"}}{{if .X}}{{end}}", "template t.tmpl:1: unsupported action {{if .X}}"},
      {"{{define \"a\"}}{{.}}{{end}}", "template t.tmpl:1: unsupported action {{.}}"},
      {"{{define \"a\"}}{{.1x}}{{end}}", "template t.tmpl:1: unsupported action {{.1x}}"},
      {"{{define a}}{{end}}", "template t.tmpl:1: malformed action {{define a}}"},
      {"{{define \"\"}}{{end}}", "template t.tmpl:1: malformed action {{define \"\"}}"},
      {"{{defined \"a\"}}{{end}}", "template t.tmpl:1: malformed action {{defined \"a\"}}"},
  };
  for (const Case& c : cases) {
    const auto parsed = parseTemplate("t.tmpl", c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
}

TEST(MailTemplate, UnknownTemplateFileIsAnError) {
  // Names must match exactly: an empty name, a path with dots and a name without its extension are
  // all unknown. The message repeats the name as given, so the empty one yields "template
  // templates/ does not exist".
  for (const char* file : {"nope.tmpl", "", "../user_activation.tmpl", "user_activation"}) {
    const auto rendered = renderMail(file, {});
    ASSERT_FALSE(rendered) << file;
    EXPECT_EQ(rendered.error().text(),
              "template templates/" + std::string(file) + " does not exist");
  }
}

// The built-in templates with the data their callers pass.
struct BuiltinCase {
  std::string_view file;
  TemplateData data;
  std::string subject;
  std::string greeting;  // the first paragraph, with the escaped user name
  std::string link;      // as written in the body
  std::string_view linkField;
};

// Expected texts are written out in their final form, so the & in the activation link is &amp;
// both in the attribute and in the visible text. Subjects keep the space at each end and are not
// HTML-escaped.
std::vector<BuiltinCase> builtinCases() {
  return {
      {kUserActivationTemplate,
       {{"ServiceName", "Quorvia_App"},
        {"Username", "<b>bob</b>"},
        {"ActivationURL", "http://localhost:5173/confirm/0f8e?x=1&y=2"}},
       " Finish Registration with Quorvia_App ",
       "<p>Hi &lt;b&gt;bob&lt;/b&gt;,</p>",
       "<a href=\"http://localhost:5173/confirm/0f8e?x=1&amp;y=2\">"
       "http://localhost:5173/confirm/0f8e?x=1&amp;y=2</a>",
       "ActivationURL"},
      {kForgotPasswordTemplate,
       {{"Username", "<b>bob</b>"},
        {"ServiceName", "Quorvia_App"},
        {"UpdateURL", "http://localhost:5173/reset-password/9a1b"},
        {"Email", "bob@example.com"},
        {"CurrentYear", "2025"}},
       " Reset Your Password - Quorvia_App ",
       "<p>Hello &lt;b&gt;bob&lt;/b&gt;,</p>",
       "<a href=\"http://localhost:5173/reset-password/9a1b\">"
       "http://localhost:5173/reset-password/9a1b</a>",
       "UpdateURL"},
  };
}

TEST(MailTemplate, BuiltinTemplatesRenderSubjectAndBody) {
  // The loop keeps the returned vector alive until it ends, so references into it are valid
  // throughout.
  for (const BuiltinCase& c : builtinCases()) {
    const auto rendered = renderMail(c.file, c.data);
    ASSERT_TRUE(rendered) << c.file << ": " << rendered.error().text();
    EXPECT_EQ(rendered->subject, c.subject) << c.file;

    const std::string& body = rendered->body;
    EXPECT_TRUE(body.starts_with("<!doctype html>")) << body;
    EXPECT_NE(body.find(R"(<meta name="viewport" content="width=device-width" />)"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(R"(<meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />)"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(c.greeting), std::string::npos) << body;
    EXPECT_NE(body.find(c.link), std::string::npos) << body;
    EXPECT_NE(body.find("<p>Thanks,</p>\n    <p>The Quorvia_App Team</p>"), std::string::npos)
        << body;
    // The templates use no bold tag of their own, so a raw one could only come from the user name.
    EXPECT_EQ(body.find("<b>"), std::string::npos) << "unescaped markup in " << body;
    // A leftover opening brace pair would mean that an action was copied out instead of being
    // replaced.
    EXPECT_EQ(body.find("{{"), std::string::npos) << body;
  }
}

TEST(MailTemplate, BuiltinTemplatesRefuseDataWithoutTheirFields) {
  for (const BuiltinCase& c : builtinCases()) {
    for (const auto& [field, value] : c.data) {
      if (field == "Email" || field == "CurrentYear")
        continue;  // carried by the reset data but not shown
      // Removing exactly one field from a full copy means the error has to name that field. Each
      // template shows three fields, which makes six renderings.
      TemplateData partial = c.data;
      // The name refers to the key in c.data, not in the copy, so it is still valid for the
      // message check after the erase.
      partial.erase(field);
      const auto rendered = renderMail(c.file, partial);
      ASSERT_FALSE(rendered) << c.file << " without " << field;
      EXPECT_NE(rendered.error().text().find("no field \"" + field + "\""), std::string::npos)
          << rendered.error().text();
    }
  }
}

}  // namespace
}  // namespace quorvia::mailer
