// The development mail sink reads what the mailer sends: recipient, subject and links.

#include <gtest/gtest.h>

#include "../../tools/mail-sink/mail_summary.hpp"
#include "mailer/client.hpp"
#include "mailer/message.hpp"

namespace quorvia::mailsink {
namespace {

// Runs the mailer's own renderer and body builder into the sink's summary, so a change to the JSON
// shape on one side alone fails here.
TEST(MailSink, ShowsRecipientSubjectAndLinkOfTheRealMail) {
  const auto rendered =
      mailer::renderMail(mailer::kUserActivationTemplate,
                         {{"ServiceName", "Quorvia_App"},
                          {"Username", "<b>bob</b>"},
                          {"ActivationURL", "http://localhost:5173/confirm/a?b=1&c=2"}});
  ASSERT_TRUE(rendered) << rendered.error().text();
  mailer::MailMessage message;
  message.from = {"Quorvia API", ""};
  message.to = {"<b>bob</b>", "bob@example.com"};
  message.subject = rendered->subject;
  message.htmlBody = rendered->body;
  message.sandbox = true;

  std::string error;
  const auto summary = summarize(mailer::buildSendRequestBody(message), error);
  ASSERT_TRUE(summary) << error;
  // The HTML body carries the link with &amp;, and the summary must show it with a plain &. The
  // recipient's name is printed as it stands, markup included.
  EXPECT_EQ(formatSummary(*summary),
            "mail to <b>bob</b> <bob@example.com> (sandbox mode)\n"
            "  subject: \" Finish Registration with Quorvia_App \"\n"
            "  link:    http://localhost:5173/confirm/a?b=1&c=2\n");
}

TEST(MailSink, FindsLinks) {
  struct Case {
    const char* html;
    std::vector<std::string> links;
  };
  // Links come in order of first appearance, without repeats and with entities decoded. A quote, a
  // comma or a tag bracket ends a link, and a full stop at the very end is not part of it.
  const std::vector<Case> cases = {
      {"no links here", {}},
      {"<a href=\"https://a/x?y=1&amp;z=2\">https://a/x?y=1&amp;z=2</a>", {"https://a/x?y=1&z=2"}},
      {"first http://a/1, then 'http://b/2' and http://a/1 again", {"http://a/1", "http://b/2"}},
      {"ends with http://c/3.", {"http://c/3"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(findLinks(c.html), c.links) << c.html;
}

TEST(MailSink, RefusesBodiesThatAreNoMailAndEscapesControlCharacters) {
  std::string error;
  EXPECT_FALSE(summarize("not json", error));
  // This is valid JSON but an array, so it passes the parser and fails the object check, whose
  // message is compared below.
  EXPECT_FALSE(summarize("[1]", error));
  EXPECT_EQ(error, "the body is not a JSON object");

  // A recipient that is a number is passed over rather than refused, which leaves no recipient.
  // The escape byte 0x1b in the subject must come out as the four characters \x1b, so a terminal
  // does not act on it.
  const auto odd =
      summarize(R"({"subject":"\u001b[31mred","personalizations":[{"to":[3]}]})", error);
  ASSERT_TRUE(odd) << error;
  EXPECT_EQ(formatSummary(*odd), "mail to (no recipient)\n  subject: \"\\x1b[31mred\"\n");
}

}  // namespace
}  // namespace quorvia::mailsink
