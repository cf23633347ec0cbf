// The JSON body of the mail-send request.

#include "mailer/message.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quorvia::mailer {
namespace {

// The baseline with every text filled in; tests change single members of it, so a difference in
// the output comes from that change.
MailMessage fullMessage() {
  MailMessage m;
  m.from = {"Quorvia API", "noreply@example.com"};
  m.to = {"bob", "bob@example.com"};
  m.subject = " Finish Registration with Quorvia_App ";
  m.htmlBody = "<p>Hi</p>";
  m.sandbox = true;
  return m;
}

TEST(MailRequestBody, WritesEveryMemberInOrder) {
  EXPECT_EQ(buildSendRequestBody(fullMessage()),
            R"({"from":{"name":"Quorvia API","email":"noreply@example.com"},)"
            R"("subject":" Finish Registration with Quorvia_App ",)"
            R"("personalizations":[{"to":[{"name":"bob","email":"bob@example.com"}]}],)"
            R"("content":[{"type":"text/html","value":"\u003cp\u003eHi\u003c/p\u003e"}],)"
            R"("mail_settings":{"sandbox_mode":{"enable":true}}})");
}

TEST(MailRequestBody, LeavesOutEmptyTextsButAlwaysWritesTheSandboxFlag) {
  struct Case {
    const char* name;
    void (*change)(MailMessage&);
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no sender address", [](MailMessage& m) { m.from.email.clear(); },
       R"({"from":{"name":"Quorvia API"},"subject":" Finish Registration with Quorvia_App ",)"
       R"("personalizations":[{"to":[{"name":"bob","email":"bob@example.com"}]}],)"
       R"("content":[{"type":"text/html","value":"\u003cp\u003eHi\u003c/p\u003e"}],)"
       R"("mail_settings":{"sandbox_mode":{"enable":true}}})"},
      {"nothing but the flag, off",
       [](MailMessage& m) {
         // With all texts empty, the surrounding structure stays: an empty from object, one empty
         // recipient and a content entry that has a type but no value. The flag is set explicitly,
         // so the case does not depend on its default.
         m = MailMessage{};
         m.sandbox = false;
       },
       R"({"from":{},"personalizations":[{"to":[{}]}],"content":[{"type":"text/html"}],)"
       R"("mail_settings":{"sandbox_mode":{"enable":false}}})"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh message, so one case's change does not carry over into the
    // next.
    MailMessage m = fullMessage();
    c.change(m);
    EXPECT_EQ(buildSendRequestBody(m), c.expected) << c.name;
  }
}

TEST(MailRequestBody, TextsSurviveTheRoundTripUnchanged) {
  MailMessage m = fullMessage();
  // Quotes, a line break, a backslash and a non-ASCII letter each need correct escaping or passing
  // through; the subject below adds U+2028 and a control character. Parsing must give back the
  // same bytes, whichever escapes the writer chose.
  m.to.name = "<b>\"Bö\"\n\\</b>";
  m.subject = "\u2028 & \x01";
  const auto parsed = boost::json::parse(buildSendRequestBody(m));
  EXPECT_EQ(parsed.at("personalizations").at(0).at("to").at(0).at("name").as_string(), m.to.name);
  EXPECT_EQ(parsed.at("subject").as_string(), m.subject);
}

}  // namespace
}  // namespace quorvia::mailer
