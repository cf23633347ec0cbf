/*
 * Feeds sample records to Validate and compares the text of the returned error with the expected
 * lines. The records list their members in fields(), mostly with a comma-separated rules text, and
 * recordName starts the path shown in a message. Most tests build a table of Case rows and hand it
 * to expectCases, which checks both the text and the error's truth value. The records at the end
 * carry defective rules and are used only by the death test, which expects the process to abort.
 */
#include "validate/validate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "util/record.hpp"

namespace {

namespace util = quorvia::util;
using quorvia::validate::learn;
using quorvia::validate::Validate;

// Payload records shaped like the service's own.

struct RegisterUserPayload {
  std::string firstName;
  std::string lastName;
  std::string username;
  std::string email;
  std::string password;
  static constexpr std::string_view recordName = "RegisterUserPayload";
  static constexpr auto fields() {
    // The first argument of field() is the name used in messages and by eqfield; the fourth holds
    // the rules, tried from left to right until one fails. That is why required stands first: an
    // empty email is reported as required, not as email.
    return std::tuple{
        util::field("FirstName", "first_name", &RegisterUserPayload::firstName, "required,max=100"),
        util::field("LastName", "last_name", &RegisterUserPayload::lastName, "required,max=100"),
        util::field("Username", "username", &RegisterUserPayload::username, "required,max=100"),
        util::field("Email", "email", &RegisterUserPayload::email, "required,email,max=255"),
        util::field("Password", "password", &RegisterUserPayload::password, "required,password")};
  }
};

struct CredentialsPayload {
  std::string email;
  std::string password;
  static constexpr std::string_view recordName = "CredentialsPayload";
  static constexpr auto fields() {
    // The password has only length bounds here, not the password rule, so a text of three
    // characters passes.
    return std::tuple{
        util::field("Email", "email", &CredentialsPayload::email, "required,email,max=255"),
        util::field("Password", "password", &CredentialsPayload::password,
                    "required,min=3,max=72")};
  }
};

struct ResetPasswordPayload {
  std::string newPassword;
  std::string newPasswordConfirmation;
  static constexpr std::string_view recordName = "resetPasswordPayload";
  static constexpr auto fields() {
    // eqfield refers to the other member by its message name, NewPassword, not by its key
    // new_password. The recordName starts in lower case, unlike the type, and the expected paths
    // follow the recordName.
    return std::tuple{util::field("NewPassword", "new_password", &ResetPasswordPayload::newPassword,
                                  "required,password"),
                      util::field("NewPasswordConfirmation", "new_password_confirmation",
                                  &ResetPasswordPayload::newPasswordConfirmation,
                                  "required,eqfield=NewPassword")};
  }
};

struct UpdatePostPayload {
  std::optional<std::string> title;
  std::optional<std::string> content;
  static constexpr std::string_view recordName = "UpdatePostPayload";
  static constexpr auto fields() {
    return std::tuple{
        util::field("Title", "title", &UpdatePostPayload::title, "omitempty,max=100"),
        util::field("Content", "content", &UpdatePostPayload::content, "omitempty,max=1000")};
  }
};

// FirstName without omitempty: an absent optional still skips its rules. Email with it: a
// present empty text is not skipped, so the address rule refuses it.
struct UpdateUserPayload {
  std::optional<std::string> firstName;
  std::optional<std::string> email;
  static constexpr std::string_view recordName = "updateUserPayload";
  static constexpr auto fields() {
    return std::tuple{
        util::field("FirstName", "first_name", &UpdateUserPayload::firstName, "max=100"),
        util::field("Email", "email", &UpdateUserPayload::email, "omitempty,email,max=255")};
  }
};

struct Role {
  std::string name;
  std::int64_t level = 0;
  static constexpr std::string_view recordName = "Role";
  static constexpr auto fields() {
    // On a number, min and max bound the value itself: levels 1 to 3 pass, 0 fails min and 4 fails
    // max.
    return std::tuple{util::field("Name", "name", &Role::name, "required"),
                      util::field("Level", "level", &Role::level, "min=1,max=3")};
  }
};

struct User {
  std::string username;
  Role role;
  static constexpr std::string_view recordName = "User";
  static constexpr auto fields() {
    // required on a nested record asks that it not be entirely empty. Only a role that passes is
    // entered and has its own rules checked.
    return std::tuple{util::field("Username", "username", &User::username, "required"),
                      util::field("Role", "role", &User::role, "required")};
  }
};

struct UserWithToken {
  User user;
  std::string token;
  static constexpr std::string_view recordName = "UserWithToken";
  static constexpr auto fields() {
    // embed() takes neither a name nor rules, yet the embedded record still shows in the path
    // under its recordName, as in UserWithToken.User.Role.Name.
    return std::tuple{util::embed(&UserWithToken::user),
                      util::field("Token", "token", &UserWithToken::token, "required")};
  }
};

// Puts required on four kinds of member: a number must not be zero, a bool must be true, a plain
// list must have elements, and an optional list must merely be present.
struct Shapes {
  std::int64_t count = 0;
  bool accepted = false;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> labels;
  static constexpr std::string_view recordName = "Shapes";
  static constexpr auto fields() {
    return std::tuple{util::field("Count", "count", &Shapes::count, "required"),
                      util::field("Accepted", "accepted", &Shapes::accepted, "required"),
                      util::field("Tags", "tags", &Shapes::tags, "required,max=2"),
                      util::field("Labels", "labels", &Shapes::labels, "required")};
  }
};

// Builds the line for one failing field. It adds no newline, so a case that expects two failures
// joins the lines with \"\\n\" itself.
std::string line(std::string_view key, std::string_view field, std::string_view tag) {
  return "Key: '" + std::string(key) + "' Error:Field validation for '" + std::string(field) +
         "' failed on the '" + std::string(tag) + "' tag";
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

// A registration that passes every rule. Tests change one or two members of a fresh copy, so an
// expected line can come only from that change.
RegisterUserPayload validRegistration() {
  return {"Ada", "Lovelace", "ada", "ada@example.com", "Secret-123"};
}

// The expected text for the cases below: "" for no error.
template <class T>
struct Case {
  std::string label;
  T payload;
  std::string expected;
};

// T can't be deduced from a braced list, so callers name the payload type explicitly.
template <class T>
void expectCases(const std::vector<Case<T>>& cases) {
  for (const Case<T>& c : cases) {
    const util::Error err = Validate(c.payload);
    EXPECT_EQ(err.text(), c.expected) << c.label;
    // Checked apart from the text, so that an error with an empty text, or a text without an
    // error, is caught too.
    EXPECT_EQ(static_cast<bool>(err), !c.expected.empty()) << c.label;
  }
}

// The messages are spelled out here instead of being built with line(), so the wording is also
// checked independently of that helper. Lines are joined by a newline, with none after the last.
TEST(Validate, OneLinePerFailingFieldInDeclarationOrder) {
  EXPECT_EQ(Validate(RegisterUserPayload{}).text(),
            "Key: 'RegisterUserPayload.FirstName' Error:Field validation for 'FirstName' failed "
            "on the 'required' tag\n"
            "Key: 'RegisterUserPayload.LastName' Error:Field validation for 'LastName' failed on "
            "the 'required' tag\n"
            "Key: 'RegisterUserPayload.Username' Error:Field validation for 'Username' failed on "
            "the 'required' tag\n"
            "Key: 'RegisterUserPayload.Email' Error:Field validation for 'Email' failed on the "
            "'required' tag\n"
            "Key: 'RegisterUserPayload.Password' Error:Field validation for 'Password' failed on "
            "the 'required' tag");

  // Breaks only the fourth and fifth fields, to show that the fields that pass leave no line or
  // gap behind.
  RegisterUserPayload payload = validRegistration();
  payload.email = "ada.example.com";
  payload.password = "secret";
  EXPECT_EQ(Validate(payload).text(),
            "Key: 'RegisterUserPayload.Email' Error:Field validation for 'Email' failed on the "
            "'email' tag\n"
            "Key: 'RegisterUserPayload.Password' Error:Field validation for 'Password' failed on "
            "the 'password' tag");
}

TEST(Validate, ReportsTheFirstFailingRuleOfEachField) {
  const std::string longLocal(64, 'a');
  // The domain has 3 * 63 + 2 dots + 4 for the ending = 195 bytes. With 64 before the @ and the @
  // itself the address has 260, over max=255, while each part stays short enough for the email
  // rule.
  const std::string longDomain =
      std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + ".com";
  // Applies a change to a fresh valid registration and returns it, so the rows don't affect one
  // another.
  auto with = [](auto change) {
    RegisterUserPayload payload = validRegistration();
    change(payload);
    return payload;
  };
  expectCases<RegisterUserPayload>({
      {"valid", validRegistration(), ""},
      {"empty password fails required before password", with([](auto& p) { p.password.clear(); }),
       line("RegisterUserPayload.Password", "Password", "required")},
      {"empty email fails required before email", with([](auto& p) { p.email.clear(); }),
       line("RegisterUserPayload.Email", "Email", "required")},
      {"260-byte address passes email, then fails max",
       with([&](auto& p) { p.email = longLocal + "@" + longDomain; }),
       line("RegisterUserPayload.Email", "Email", "max")},
      {"101 characters", with([](auto& p) { p.username = std::string(101, 'u'); }),
       line("RegisterUserPayload.Username", "Username", "max")},
  });
}

// In 100 two-byte characters there are 200 bytes, yet max=100 accepts them. Bytes of a cut
// sequence count one each: 98 letters and 2 stray bytes make 100 and pass, 99 and 2 make 101 and
// fail.
TEST(Validate, LengthsCountCodePointsNotBytes) {
  auto named = [](std::string firstName) {
    RegisterUserPayload payload = validRegistration();
    payload.firstName = std::move(firstName);
    return payload;
  };
  const std::string tooLong = line("RegisterUserPayload.FirstName", "FirstName", "max");
  expectCases<RegisterUserPayload>({
      {"100 two-byte characters", named(repeat("é", 100)), ""},
      {"101 two-byte characters", named(repeat("é", 101)), tooLong},
      {"100 four-byte characters", named(repeat("\U0001F600", 100)), ""},
      {"a truncated sequence counts each byte: 100", named(std::string(98, 'a') + "\xE2\x82"), ""},
      {"a truncated sequence counts each byte: 101", named(std::string(99, 'a') + "\xE2\x82"),
       tooLong},
  });
  // Two characters in four bytes must fail min=3; a byte count would let them through.
  expectCases<CredentialsPayload>({
      {"two characters in four bytes",
       {"ada@example.com", "éé"},
       line("CredentialsPayload.Password", "Password", "min")},
      {"three characters", {"ada@example.com", "ééé"}, ""},
  });
}

TEST(Validate, OptionalFieldsApplyTheirRulesOnlyWhenPresent) {
  // An empty pair of braces leaves both members absent, while empty strings make them present.
  // Both forms pass, and the bounds apply once there is text: 100 passes and 101 fails.
  expectCases<UpdatePostPayload>({
      {"both absent", {}, ""},
      {"present and empty", {"", ""}, ""},
      {"title of 100", {std::string(100, 't'), std::nullopt}, ""},
      {"title of 101",
       {std::string(101, 't'), std::nullopt},
       line("UpdatePostPayload.Title", "Title", "max")},
      {"content of 1001",
       {std::nullopt, std::string(1001, 'c')},
       line("UpdatePostPayload.Content", "Content", "max")},
  });
  expectCases<UpdateUserPayload>({
      {"absent without omitempty", {}, ""},
      {"present empty email is no address",
       {std::nullopt, ""},
       line("updateUserPayload.Email", "Email", "email")},
      {"present address", {std::nullopt, "ada@example.com"}, ""},
      {"first name of 101",
       {std::string(101, 'f'), std::nullopt},
       line("updateUserPayload.FirstName", "FirstName", "max")},
  });
}

TEST(Validate, EqfieldComparesWithTheNamedField) {
  // With the confirmation empty, required fails first and eqfield is not reported, although the
  // two texts differ. With both empty they are equal, and each field still gets its own required
  // line.
  expectCases<ResetPasswordPayload>({
      {"equal", {"Secret-123", "Secret-123"}, ""},
      {"different",
       {"Secret-123", "Secret-124"},
       line("resetPasswordPayload.NewPasswordConfirmation", "NewPasswordConfirmation", "eqfield")},
      {"confirmation empty",
       {"Secret-123", ""},
       line("resetPasswordPayload.NewPasswordConfirmation", "NewPasswordConfirmation", "required")},
      {"both empty",
       {},
       line("resetPasswordPayload.NewPassword", "NewPassword", "required") + "\n" +
           line("resetPasswordPayload.NewPasswordConfirmation", "NewPasswordConfirmation",
                "required")},
  });
}

TEST(Validate, NestedRecordsAreValidatedUnderTheirPath) {
  // A role with an empty name and level 1 is not entirely empty, so required on Role passes and
  // the failure is reported one level deeper, at User.Role.Name. An outer failure does not stop
  // the nested checks: an empty username and level 0 give two lines, in field order.
  expectCases<User>({
      {"valid", {"ada", {"admin", 3}}, ""},
      {"entirely empty role fails required and is not entered",
       {"ada", {}},
       line("User.Role", "Role", "required")},
      {"partly filled role is entered",
       {"ada", {"", 1}},
       line("User.Role.Name", "Name", "required")},
      {"nested rule after the first",
       {"ada", {"admin", 4}},
       line("User.Role.Level", "Level", "max")},
      {"outer and nested failures in order",
       {"", {"admin", 0}},
       line("User.Username", "Username", "required") + "\n" +
           line("User.Role.Level", "Level", "min")},
  });
  expectCases<UserWithToken>({
      {"embedded fields are named through the embedded record",
       {{"ada", {"", 1}}, ""},
       line("UserWithToken.User.Role.Name", "Name", "required") + "\n" +
           line("UserWithToken.Token", "Token", "required")},
  });
}

TEST(Validate, RequiredOnNumbersBoolsAndLists) {
  // The baseline for the rows below. Its labels are present but empty, which already shows that
  // required on an optional looks at presence, not at content.
  const Shapes valid{1, true, {"a"}, std::vector<std::string>{}};
  auto with = [&](auto change) {
    Shapes shapes = valid;
    change(shapes);
    return shapes;
  };
  expectCases<Shapes>({
      {"valid; a present empty optional list passes required", valid, ""},
      {"zero", with([](auto& s) { s.count = 0; }), line("Shapes.Count", "Count", "required")},
      {"negative is not zero", with([](auto& s) { s.count = -1; }), ""},
      {"false", with([](auto& s) { s.accepted = false; }),
       line("Shapes.Accepted", "Accepted", "required")},
      {"empty list", with([](auto& s) { s.tags.clear(); }),
       line("Shapes.Tags", "Tags", "required")},
      {"list over max elements", with([](auto& s) {
         // Three elements pass required but exceed max=2, which counts elements on a list.
         s.tags = {"a", "b", "c"};
       }),
       line("Shapes.Tags", "Tags", "max")},
      {"absent optional list", with([](auto& s) { s.labels.reset(); }),
       line("Shapes.Labels", "Labels", "required")},
  });
}

// Defective rules texts: each is caught when the record's rules are learned.

struct UnknownRule {
  std::string name;
  static constexpr std::string_view recordName = "UnknownRule";
  static constexpr auto fields() {
    // The misspelled rule stands after a valid one, so the rest of the text has to be checked as
    // well.
    return std::tuple{util::field("Name", "name", &UnknownRule::name, "required,maxx=3")};
  }
};

struct MissingField {
  std::string a;
  static constexpr std::string_view recordName = "MissingField";
  static constexpr auto fields() {
    // No field named B is listed, so eqfield has nothing to compare with.
    return std::tuple{util::field("A", "a", &MissingField::a, "eqfield=B")};
  }
};

struct MismatchedField {
  std::string a;
  std::int64_t b = 0;
  static constexpr std::string_view recordName = "MismatchedField";
  static constexpr auto fields() {
    // B exists but is an integer while A is a string, so the two can't be compared. B itself has
    // no rules, as the fourth argument of field() may be left out.
    return std::tuple{util::field("A", "a", &MismatchedField::a, "eqfield=B"),
                      util::field("B", "b", &MismatchedField::b)};
  }
};

struct BadBound {
  std::string a;
  static constexpr std::string_view recordName = "BadBound";
  static constexpr auto fields() {
    // The rule name is known, but its parameter is not a number.
    return std::tuple{util::field("A", "a", &BadBound::a, "max=ten")};
  }
};

struct WrongType {
  std::int64_t a = 0;
  static constexpr std::string_view recordName = "WrongType";
  static constexpr auto fields() {
    // The email rule needs text, and this member is an integer.
    return std::tuple{util::field("A", "a", &WrongType::a, "email")};
  }
};

struct NestsDefect {
  UnknownRule inner;
  static constexpr std::string_view recordName = "NestsDefect";
  static constexpr auto fields() {
    // The field has no rules of its own; the defect lies in the nested record and must still be
    // found.
    return std::tuple{util::field("Inner", "inner", &NestsDefect::inner)};
  }
};

// EXPECT_DEATH runs its statement in a child process, so an abort does not end the test run. The
// second argument is a pattern searched for in the child's error output, which is why a part of
// the message is enough. The last check does not call learn first: Validate has to learn the rules
// itself, including those of the nested record, and the message names the record that holds the
// defect.
TEST(ValidateDeathTest, DefectiveRulesAbortWhenLearned) {
  EXPECT_DEATH(learn<UnknownRule>(), "UnknownRule.Name: rule 'maxx=3' is unknown");
  EXPECT_DEATH(learn<MissingField>(), "MissingField.A: rule 'eqfield=B' names no field");
  EXPECT_DEATH(learn<MismatchedField>(), "MismatchedField.A: rule 'eqfield=B' names a field of");
  EXPECT_DEATH(learn<BadBound>(), "BadBound.A: rule 'max=ten' needs an integer parameter");
  EXPECT_DEATH(learn<WrongType>(), "WrongType.A: rule 'email' does not apply");
  EXPECT_DEATH(Validate(NestsDefect{}), "UnknownRule.Name: rule 'maxx=3' is unknown");
}

}  // namespace
