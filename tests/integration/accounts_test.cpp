// Accounts through the real server, with a fake mail service: registration and its mail,
// activation, log-in, token refresh, the forgotten-password mail and the reset, and every way
// each of them refuses.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/jwt.hpp"
#include "store/cache/redis_client.hpp"
#include "store/password.hpp"
#include "support/fake_sendgrid.hpp"
#include "support/testing.hpp"
#include "util/crypto.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// These three are upper limits for waiting on the server process: for its port after start(), for
// its exit after SIGTERM, and for a log line to show up on its standard error.
constexpr auto kStartTimeout = 20s;
constexpr auto kExitTimeout = 30s;
constexpr auto kLogTimeout = 10s;
// Three failed attempts with waits of 1, 2 and 3 seconds, and room for a slow machine.
constexpr auto kFailingMailTimeout = 40s;

const std::string kSecret = "accounts-test-secret";
// start() sets neither variable, so the tokens must carry this text as both issuer and audience,
// and the tests' verifiers are built with it in both places.
const std::string kAudience = "quorviaapi";  // the default of AUTH_TOKEN_AUD and _ISS
// It has no trailing slash because the link paths, such as "/confirm/", begin with one.
const std::string kFrontEnd = "http://front.test";
const std::string kFromEmail = "noreply@quorvia.test";
const std::string kApiKey = "SG.test-key";
// Upper- and lower-case letters, a digit and a symbol: passes the password rule.
const std::string kPassword = "Secret1!";
// It must pass the same password rule and differ from kPassword, or the refused log-in with the
// old password after a reset would prove nothing.
const std::string kNewPassword = "Changed2#";

// The newline is part of the reply: the tests compare whole bodies, so both the text and its
// ending must match exactly.
const std::string kUnauthorizedBody = R"({"error":"unauthorized"})"
                                      "\n";
const std::string kNotFoundBody = R"({"error":"resource not found"})"
                                  "\n";

// Callers pass braced key and value pairs, which become the object. Serializing it, rather than
// pasting text together, takes care of quoting and escaping.
std::string body(const json::object& object) {
  return json::serialize(object);
}

// The first and last names are derived from the user name, so "ada" registers as "First ada" and
// "Last ada", the values the first test expects back in the reply.
std::string registration(const std::string& username, const std::string& email,
                         const std::string& password = kPassword) {
  return body({{"first_name", "First " + username},
               {"last_name", "Last " + username},
               {"username", username},
               {"email", email},
               {"password", password}});
}

std::string credentials(const std::string& email, const std::string& password) {
  return body({{"email", email}, {"password", password}});
}

// The two texts are separate parameters so that a case can make them differ and break the eqfield
// rule.
std::string newPasswords(const std::string& password, const std::string& confirmation) {
  return body({{"new_password", password}, {"new_password_confirmation", confirmation}});
}

// The validator's line for one failing field.
std::string rule(std::string_view record, std::string_view field, std::string_view tag) {
  // For example, rule("CredentialsPayload", "Password", "min") gives "Key:
  // 'CredentialsPayload.Password' Error:Field validation for 'Password' failed on the 'min' tag".
  // Where several fields fail, the caller joins such lines with a newline.
  std::string line = "Key: '";
  line.append(record).append(".").append(field);
  line.append("' Error:Field validation for '").append(field);
  line.append("' failed on the '").append(tag).append("' tag");
  return line;
}

// A body that does not parse marks the test as failed but does not stop it, and the caller gets
// null. Callers therefore check is_object() before they use at(), which throws on a value of
// another kind.
json::value parsed(const HttpResponse& reply) {
  auto value = parseJson(reply.body);
  if (!value) {
    ADD_FAILURE() << "not JSON: " << reply.body;
    return nullptr;
  }
  return *value;
}

// The "error" text of an error reply.
std::string errorText(const HttpResponse& reply) {
  const json::value value = parsed(reply);
  // The order of the checks matters: as_object() and at() throw on a wrong kind or a missing key,
  // so each test runs only after the one before it has passed.
  if (!value.is_object() || !value.as_object().contains("error") ||
      !value.at("error").is_string()) {
    ADD_FAILURE() << "not an error reply: " << reply.body;
    return {};
  }
  return std::string(value.at("error").as_string());
}

// The member key of value, or null when value is no object or lacks it.
json::value member(const json::value& value, std::string_view key) {
  // if_object() and if_contains() answer with a null pointer instead of throwing, so calls can be
  // chained through a document of unknown shape. The result is a copy and may outlive value. A key
  // that is present with null looks the same as a missing one.
  const json::object* object = value.if_object();
  const json::value* found = object ? object->if_contains(key) : nullptr;
  return found ? *found : json::value(nullptr);
}

// This is Unix time cut to whole seconds, the unit of the token claims. An issue time can thus be
// bracketed by two calls even when everything happens within one second: 10.2 and 10.9 both count
// as 10.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token signed like the server's own (or under another secret), with exactly these claims.
std::string signedToken(const auth::Claims& claims, const std::string& secret = kSecret) {
  // The signer gets empty texts in the two places where the verifiers below are given kAudience,
  // since refresh tokens are made from the given claims alone.
  const auth::JWTAuthenticator signer(secret, "", "");
  auto token = signer.GenerateRefreshToken(claims);
  EXPECT_TRUE(token) << token.error().text();
  // The message after EXPECT_TRUE is evaluated only when the check fails, so error() is not called
  // on a good token. On failure the caller gets an empty text and the test goes on, already marked
  // as failed.
  return token ? token.value() : std::string();
}

// Each test gets its own fixture object, and with it its own database, fake mail service and port.
// The server is not running until the test calls start(), so a test can first choose settings or
// prepare files. The helpers then drive it over HTTP and look at its effects from three sides: the
// reply, the database rows, and the recorded mails and log lines.
class AccountsTest : public ::testing::Test {
 protected:
  // Starts the server with settings that point it at this fixture's database, mail service and
  // port, and returns once the port answers. The ASSERT ends only this method when the wait times
  // out; the test is then marked as failed, with the server's own error output in the message.
  void start(const Environment& extra = {}) {
    Environment env = {{"DB_ADDR", db.url()},
                       {"BASIC_AUTH_PASSWORD", "metrics-password"},
                       {"AUTH_TOKEN_SECRET", kSecret},
                       {"ADDR", "127.0.0.1:" + std::to_string(port)},
                       {"RATE_LIMITER_ENABLED", "false"},
                       {"SENDGRID_BASE_URL", sendGrid.baseURL()},
                       {"SENDGRID_API_KEY", kApiKey},
                       {"FROM_EMAIL", kFromEmail},
                       {"FRONTEND_URL", kFrontEnd}};
    // Entries of extra come last, so they replace a default, as FRONTEND_URL does in the sandbox
    // test, or add a variable that is not set above, such as ENV or OPENSSL_CONF.
    for (const auto& [name, value] : extra)
      env[name] = value;
    // emplace() destroys a ServerProcess still held from an earlier start, so a test that starts
    // twice stops the first server beforehand.
    server.emplace(env);
    ASSERT_TRUE(server->waitForPort(port, kStartTimeout)) << server->stderrText();
  }

  // Asks the server to end with SIGTERM and expects exit code 0, so each test that leaves its
  // server running also checks an orderly shutdown. Without a running server it does nothing,
  // which makes a second call harmless.
  void stop() {
    if (server && server->running()) {
      server->sendSignal(SIGTERM);
      EXPECT_EQ(server->waitExit(kExitTimeout), 0) << server->describeExit();
    }
  }

  // GoogleTest runs this after the test body even when an ASSERT has cut it short, while the
  // database and the mail service still exist.
  void TearDown() override { stop(); }

  // headers is taken by value, so the Content-Type added here stays out of the caller's list. It
  // is added only when there is a payload: the "empty registration" case sends neither body nor
  // Content-Type.
  HttpResponse call(std::string_view method, std::string_view target, std::string_view payload,
                    HeaderList headers = {}, std::chrono::milliseconds timeout = kHttpTimeout) {
    if (!payload.empty())
      headers.emplace_back("Content-Type", "application/json");
    return request(port, method, target, payload, headers, timeout);
  }

  // std::nullopt sends no Authorization header at all, while an empty text sends the header
  // without a value. The refusal test needs to tell these two apart.
  HttpResponse refreshWith(const std::optional<std::string>& authorization) {
    HeaderList headers;
    if (authorization)
      headers.emplace_back("Authorization", *authorization);
    return call("POST", "/v1/authentication/refresh", {}, headers);
  }

  // Registers username with the e-mail username@example.com; gives the new user's id.
  std::int64_t registerUser(const std::string& username) {
    // The checks here use EXPECT because GoogleTest's ASSERT macros work only in functions that
    // return void. A successful call leaves one user, one invitation and one recorded mail, which
    // the tests count on.
    const auto reply = call("POST", "/v1/authentication/register",
                            registration(username, username + "@example.com"));
    EXPECT_EQ(reply.status, 201) << reply.body;
    const json::value value = parsed(reply);
    if (!value.is_object() || !value.at("data").is_object())
      return 0;
    return value.at("data").at("id").to_number<std::int64_t>();
  }

  // Registers and activates through the mailed link; gives the user's id.
  std::int64_t activeUser(const std::string& username) {
    // The token is read from the latest mail, so nothing else may send a mail between the
    // registration and this point. Each call adds one mail to the recorded requests, and the
    // activation uses up the invitation.
    const std::int64_t id = registerUser(username);
    const auto activated = call("PUT", "/v1/users/activate/" + lastMailedToken("/confirm/"), {});
    EXPECT_EQ(activated.status, 204) << activated.body;
    return id;
  }

  // The clear token of the link FRONTEND_URL + path in the most recent mail.
  std::string lastMailedToken(std::string_view path) {
    const auto mails = sendGrid.requests();
    // back() on an empty list is undefined behaviour, so this case is reported and answered with
    // an empty token.
    if (mails.empty()) {
      ADD_FAILURE() << "no mail was sent";
      return {};
    }
    return tokenOfLink(mails.back(), path);
  }

  // Reads the first content part of the mail and cuts the token out of its link. The mail is
  // parsed as JSON first, so quotation marks that are escaped in the raw body are plain ones in
  // the text searched here. Each failure is reported and gives an empty token, which callers that
  // go on to use the token check by its length.
  std::string tokenOfLink(const RecordedRequest& mail, std::string_view path) {
    const json::value content = member(mail.json(), "content");
    const json::value html = content.is_array() && !content.as_array().empty()
                                 ? member(content.as_array()[0], "value")
                                 : json::value(nullptr);
    if (!html.is_string()) {
      ADD_FAILURE() << "no HTML content in the mail: " << mail.body;
      return {};
    }
    const std::string text(html.as_string());
    const std::string prefix = kFrontEnd + std::string(path);
    // The link is the target of the mail's anchor: it ends at the closing quotation mark.
    const std::size_t start = text.find("href=\"" + prefix);
    if (start == std::string::npos) {
      ADD_FAILURE() << "no link " << prefix << " in the mail: " << text;
      return {};
    }
    const std::size_t tokenStart = start + 6 + prefix.size();
    // Without a closing mark, end is npos and substr() takes the rest of the text, which leaves it
    // to the pattern below to judge the result.
    const std::size_t end = text.find('"', tokenStart);
    const std::string token = text.substr(tokenStart, end - tokenStart);
    // The pattern is static so that it is compiled once. It wants lower-case hexadecimal digits,
    // the version digit 4 and a variant digit from 8 to b: 32 digits and 4 hyphens make the 36
    // characters the tests ask for.
    static const std::regex uuidV4(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
        "[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(token, uuidV4)) << "token: " << token;
    return token;
  }

  // The count comes back as text, the form in which queryValue() gives a value, so tests compare
  // with "0" or "1". A query without a value gives "?", which equals no number. The table name is
  // put into the statement because PostgreSQL takes no parameter in that place.
  std::string count(const std::string& table) {
    return db.queryValue("SELECT count(*) FROM " + table).value_or("?");
  }

  // The structured log lines with message msg, in order, once at least atLeast of them have
  // been written (a line may reach the log a moment after its reply).
  std::vector<json::object> logLines(std::string_view msg, std::size_t atLeast = 0) {
    // The count covers all the output of the current server, not only lines since the last call,
    // so a caller waiting for one more line passes the earlier count plus one. With atLeast 0
    // nothing is waited for. A timeout is not reported here; the caller sees it in the size of the
    // result.
    if (atLeast > 0)
      server->waitForStderr("\"msg\":\"" + std::string(msg) + "\"", atLeast, kLogTimeout);
    std::vector<json::object> lines;
    for (auto& line : jsonLines(server->stderrText())) {
      // The whole message must be equal, so a longer message that merely begins with msg is not
      // taken.
      if (line.contains("msg") && line.at("msg") == json::value(msg))
        lines.push_back(std::move(line));
    }
    return lines;
  }

  // The "error" field of the latest log line with message msg.
  std::string lastLoggedError(std::string_view msg) {
    const auto lines = logLines(msg);
    if (lines.empty() || !lines.back().contains("error") || !lines.back().at("error").is_string())
      return "<none>";
    return std::string(lines.back().at("error").as_string());
  }

  // Members are destroyed in reverse order, so the server process goes first and the mail service
  // and database it uses go after it.
  TestDatabase db;
  FakeSendGrid sendGrid;
  // Chosen once for each fixture, so a test that starts the server again uses the same port, which
  // the previous server must have released.
  int port = freeTcpPort();
  std::optional<ServerProcess> server;
};

// The mail request as the mail service receives it, member by member.
void expectMail(const RecordedRequest& mail, std::string_view subject, const std::string& username,
                const std::string& email, bool sandbox) {
  EXPECT_EQ(mail.method, "POST");
  EXPECT_EQ(mail.target, "/v3/mail/send");
  EXPECT_EQ(mail.header("Authorization"), "Bearer " + kApiKey);
  EXPECT_EQ(mail.header("Accept"), "application/json");
  EXPECT_EQ(mail.header("Content-Type"), "application/json");

  // The checks on the number of members, five here and two in the content part, catch anything the
  // mail carries beyond what is compared by name.
  const json::value message = mail.json();
  ASSERT_TRUE(message.is_object()) << mail.body;
  EXPECT_EQ(message.as_object().size(), 5u) << mail.body;
  // Boost.JSON compares objects without regard to the order of their members, so these comparisons
  // pin names and values but not the order in which the server writes them.
  EXPECT_EQ(member(message, "from"),
            json::value(json::object{{"name", "Quorvia API"}, {"email", kFromEmail}}));
  EXPECT_EQ(member(message, "subject"), json::value(subject));
  const json::object to = {{"name", username}, {"email", email}};
  // Comparing the whole value also proves that there is exactly one recipient and no further
  // setting beside it.
  EXPECT_EQ(member(message, "personalizations"),
            json::value(json::array{json::object{{"to", json::array{to}}}}));
  const json::value content = member(message, "content");
  // This must hold before the first element is taken below. The HTML itself is only checked to be
  // text; its link is examined by tokenOfLink().
  ASSERT_TRUE(content.is_array() && content.as_array().size() == 1) << mail.body;
  const json::value& part = content.as_array()[0];
  ASSERT_TRUE(part.is_object()) << mail.body;
  EXPECT_EQ(part.as_object().size(), 2u);
  EXPECT_EQ(member(part, "type"), json::value("text/html"));
  EXPECT_TRUE(member(part, "value").is_string());
  EXPECT_EQ(member(message, "mail_settings"),
            json::value(json::object{{"sandbox_mode", json::object{{"enable", sandbox}}}}));
}

// From registration to a log-in with a reset password, through the mailed links.
TEST_F(AccountsTest, RegisterActivateLogInRefreshAndResetThePassword) {
  start();

  // Registration: the inactive user with its default role, and an empty token.
  const auto registered =
      call("POST", "/v1/authentication/register", registration("ada", "ada@example.com"));
  ASSERT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(registered.header("Content-Type"), "application/json");
  const json::value reply = parsed(registered);
  ASSERT_TRUE(reply.is_object() && reply.at("data").is_object()) << registered.body;
  const json::object& data = reply.at("data").as_object();
  std::vector<std::string> keys;
  for (const auto& member : data)
    keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "first_name", "last_name", "username", "email",
                                            "is_active", "role_id", "role", "created_at",
                                            "updated_at", "token"}));
  const std::int64_t id = data.at("id").to_number<std::int64_t>();
  EXPECT_GT(id, 0);
  EXPECT_EQ(data.at("first_name"), json::value("First ada"));
  EXPECT_EQ(data.at("last_name"), json::value("Last ada"));
  EXPECT_EQ(data.at("username"), json::value("ada"));
  EXPECT_EQ(data.at("email"), json::value("ada@example.com"));
  EXPECT_EQ(data.at("is_active"), json::value(false));
  EXPECT_EQ(data.at("role_id"), json::value(0));
  EXPECT_EQ(
      data.at("role"),
      (json::value(json::object{{"id", 0}, {"name", "user"}, {"level", 0}, {"description", ""}})));
  EXPECT_FALSE(data.at("created_at").as_string().empty());
  EXPECT_EQ(data.at("updated_at"), data.at("created_at"));
  EXPECT_EQ(data.at("token"), json::value(""));

  // The invitation mail, in sandbox mode outside production.
  ASSERT_EQ(sendGrid.requestCount(), 1u);
  const RecordedRequest invitation = sendGrid.requests()[0];
  expectMail(invitation, " Finish Registration with Quorvia_App ", "ada", "ada@example.com", true);
  const std::string invitationToken = tokenOfLink(invitation, "/confirm/");
  ASSERT_EQ(invitationToken.size(), 36u);
  // Only the digest is stored.
  EXPECT_EQ(db.queryValue("SELECT token FROM invitations WHERE user_id = $1", {std::to_string(id)}),
            util::sha256Hex(invitationToken));
  EXPECT_EQ(db.queryValue("SELECT is_active FROM users WHERE id = $1", {std::to_string(id)}), "f");
  const auto sent = logLines("email sent", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("level"), json::value("info"));
  EXPECT_EQ(sent[0].at("status code"), json::value(202));

  // Activation, once.
  const auto activated = call("PUT", "/v1/users/activate/" + invitationToken, {});
  EXPECT_EQ(activated.status, 204);
  EXPECT_EQ(activated.body, "");
  EXPECT_EQ(db.queryValue("SELECT is_active FROM users WHERE id = $1", {std::to_string(id)}), "t");
  EXPECT_EQ(count("invitations"), "0");
  const auto again = call("PUT", "/v1/users/activate/" + invitationToken, {});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, kNotFoundBody);

  // Log-in: an access token with the configured claims and a refresh token with two.
  const std::int64_t before = nowSeconds();
  const auto loggedIn =
      call("POST", "/v1/authentication/token", credentials("ada@example.com", kPassword));
  const std::int64_t after = nowSeconds();
  ASSERT_EQ(loggedIn.status, 201) << loggedIn.body;
  const json::value pair = parsed(loggedIn);
  ASSERT_TRUE(pair.is_object() && pair.at("data").is_object()) << loggedIn.body;
  ASSERT_EQ(pair.at("data").as_object().size(), 2u) << loggedIn.body;
  const std::string accessToken(pair.at("data").at("token").as_string());
  const std::string refreshToken(pair.at("data").at("refresh_token").as_string());

  const auth::JWTAuthenticator verifier(kSecret, kAudience, kAudience);
  const auto access = verifier.ValidateToken(accessToken);
  ASSERT_TRUE(access) << access.error().text();
  const auth::Claims& claims = access.value().claims;
  EXPECT_EQ(claims.size(), 6u) << json::serialize(claims);
  EXPECT_EQ(claims.at("sub").to_number<std::int64_t>(), id);
  const auto issuedAt = claims.at("iat").to_number<std::int64_t>();
  EXPECT_GE(issuedAt, before);
  EXPECT_LE(issuedAt, after);
  EXPECT_EQ(claims.at("nbf").to_number<std::int64_t>(), issuedAt);
  EXPECT_EQ(claims.at("exp").to_number<std::int64_t>(), issuedAt + 24 * 3600);
  EXPECT_EQ(claims.at("iss"), json::value(kAudience));
  EXPECT_EQ(claims.at("aud"), json::value(kAudience));

  const auto refresh = verifier.ValidateRefreshToken(refreshToken);
  ASSERT_TRUE(refresh) << refresh.error().text();
  const auth::Claims& refreshClaims = refresh.value().claims;
  EXPECT_EQ(refreshClaims.size(), 2u) << json::serialize(refreshClaims);
  EXPECT_EQ(refreshClaims.at("sub").to_number<std::int64_t>(), id);
  EXPECT_EQ(refreshClaims.at("exp").to_number<std::int64_t>(), issuedAt + 168 * 3600);

  // Refresh: a new pair for the same user.
  const auto refreshed = refreshWith("Bearer " + refreshToken);
  ASSERT_EQ(refreshed.status, 201) << refreshed.body;
  const json::value newPair = parsed(refreshed);
  ASSERT_TRUE(newPair.is_object() && newPair.at("data").is_object()) << refreshed.body;
  const auto renewed = verifier.ValidateToken(newPair.at("data").at("token").as_string());
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed.value().claims.at("sub").to_number<std::int64_t>(), id);
  EXPECT_TRUE(verifier.ValidateRefreshToken(newPair.at("data").at("refresh_token").as_string()));

  // Forgotten password: a reset mail, an empty text as the reply's data.
  const auto forgot =
      call("POST", "/v1/authentication/forgot-password", body({{"email", "ada@example.com"}}));
  ASSERT_EQ(forgot.status, 201) << forgot.body;
  EXPECT_EQ(forgot.body, R"({"data":""})"
                         "\n");
  ASSERT_EQ(sendGrid.requestCount(), 2u);
  const RecordedRequest resetMail = sendGrid.requests()[1];
  expectMail(resetMail, " Reset Your Password - Quorvia_App ", "ada", "ada@example.com", true);
  const std::string resetToken = tokenOfLink(resetMail, "/reset-password/");
  ASSERT_EQ(resetToken.size(), 36u);
  EXPECT_EQ(db.queryValue("SELECT token FROM password_reset_requests WHERE user_id = $1",
                          {std::to_string(id)}),
            util::sha256Hex(resetToken));
  EXPECT_EQ(logLines("email sent", 2).size(), 2u);

  // Reset, once; then only the new password opens the account.
  const auto reset = call("PUT", "/v1/users/reset-password/" + resetToken,
                          newPasswords(kNewPassword, kNewPassword));
  EXPECT_EQ(reset.status, 204) << reset.body;
  EXPECT_EQ(reset.body, "");
  EXPECT_EQ(count("password_reset_requests"), "0");
  const auto resetAgain = call("PUT", "/v1/users/reset-password/" + resetToken,
                               newPasswords(kNewPassword, kNewPassword));
  EXPECT_EQ(resetAgain.status, 404);
  EXPECT_EQ(resetAgain.body, kNotFoundBody);

  const auto oldPassword =
      call("POST", "/v1/authentication/token", credentials("ada@example.com", kPassword));
  EXPECT_EQ(oldPassword.status, 401);
  EXPECT_EQ(oldPassword.body, kUnauthorizedBody);
  const auto newPassword =
      call("POST", "/v1/authentication/token", credentials("ada@example.com", kNewPassword));
  EXPECT_EQ(newPassword.status, 201) << newPassword.body;

  // The reset has ended the tokens issued before it.
  EXPECT_EQ(refreshWith("Bearer " + refreshToken).status, 401);
}

// ENV decides the sandbox flag byte for byte; FRONTEND_URL is used as it stands.
TEST_F(AccountsTest, SandboxUnlessProductionAndTheLinkBaseAsConfigured) {
  struct Case {
    std::string env;
    std::string frontEnd;
    bool sandbox;
  };
  // "production" switches the sandbox off, while "Production", which differs in one letter's case,
  // leaves it on.
  const std::vector<Case> cases = {
      {"production", kFrontEnd + "/", false},
      {"Production", kFrontEnd, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ENV=" + c.env);
    // The fixture and its mail service serve both rounds, so the earlier mail must go or the count
    // below would be 2 in the second round.
    sendGrid.clearRequests();
    start({{"ENV", c.env}, {"FRONTEND_URL", c.frontEnd}});
    // The database is kept between rounds as well. The second registration differs from the first
    // only in letter case, as "userProduction" against "userproduction", and must still succeed,
    // so user names and addresses are told apart by case.
    ASSERT_EQ(call("POST", "/v1/authentication/register",
                   registration("user" + c.env, c.env + "@example.com"))
                  .status,
              201);
    ASSERT_EQ(sendGrid.requestCount(), 1u);
    const RecordedRequest mail = sendGrid.requests()[0];
    expectMail(mail, " Finish Registration with Quorvia_App ", "user" + c.env,
               c.env + "@example.com", c.sandbox);
    // A trailing slash of FRONTEND_URL stays, so the link has two slashes before "confirm".
    EXPECT_NE(mail.body.find(c.frontEnd + "/confirm/"), std::string::npos) << mail.body;
    // The first server must be gone before the next start() takes the same port. GoogleTest calls
    // TearDown() once more at the end, which then finds no running server.
    TearDown();
  }
}

// A taken user name or e-mail is refused with its own text and leaves nothing behind.
TEST_F(AccountsTest, DuplicateRegistrationsAreRefused) {
  start();
  // This leaves one user, one invitation and one mail, so the counts of 1 in the loop mean that a
  // refused registration added nothing.
  registerUser("ada");

  struct Case {
    std::string name;
    std::string username;
    std::string email;
    std::string error;
  };
  // Each case repeats only one of the two values, so the error text can be tied to the field that
  // caused it.
  const std::vector<Case> cases = {
      {"same e-mail", "bob", "ada@example.com", "email already exists"},
      {"same user name", "ada", "bob@example.com", "username already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply =
        call("POST", "/v1/authentication/register", registration(c.username, c.email));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(errorText(reply), c.error);
    EXPECT_EQ(count("users"), "1");
    EXPECT_EQ(count("invitations"), "1");
    EXPECT_EQ(sendGrid.requestCount(), 1u) << "no mail for a refused registration";
  }
}

// Bodies that cannot be read or break a rule are refused with the decoder's or the validator's
// text, before anything is stored or mailed.
TEST_F(AccountsTest, UnreadableOrInvalidBodiesAreRefused) {
  start();
  // 101 characters break the max rule of the first name. The one-letter last name and user name in
  // the same case are valid, so the expected text has no lines for them.
  const std::string tooLong(101, 'x');
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string error;
  };
  const std::string reg = "RegisterUserPayload";
  const std::string cred = "CredentialsPayload";
  const std::string reset = "resetPasswordPayload";
  // Error texts are compared whole, so the order of the failing fields counts. An absent field
  // yields only its "required" line: a missing e-mail is not also reported as a malformed one.
  const std::vector<Case> cases = {
      {"empty registration", "POST", "/v1/authentication/register", "", "EOF"},
      {"undeclared key", "POST", "/v1/authentication/register",
       R"({"username":"ada","role":"admin"})", R"(json: unknown field "role")"},
      {"registration without fields", "POST", "/v1/authentication/register", "{}",
       rule(reg, "FirstName", "required") + "\n" + rule(reg, "LastName", "required") + "\n" +
           rule(reg, "Username", "required") + "\n" + rule(reg, "Email", "required") + "\n" +
           rule(reg, "Password", "required")},
      {"long name, bad address, weak password", "POST", "/v1/authentication/register",
       body({{"first_name", tooLong},
             {"last_name", "L"},
             {"username", "u"},
             {"email", "not-an-address"},
             {"password", "weakpassword"}}),
       rule(reg, "FirstName", "max") + "\n" + rule(reg, "Email", "email") + "\n" +
           rule(reg, "Password", "password")},
      {"log-in with a 2-character password", "POST", "/v1/authentication/token",
       credentials("ada@example.com", "ab"), rule(cred, "Password", "min")},
      {"log-in without fields", "POST", "/v1/authentication/token", "{}",
       rule(cred, "Email", "required") + "\n" + rule(cred, "Password", "required")},
      {"reset request with a bad address", "POST", "/v1/authentication/forgot-password",
       body({{"email", "nobody"}}), rule("ForgotPasswordPayload", "Email", "email")},
      {"confirmation differs", "PUT", "/v1/users/reset-password/some-token",
       newPasswords(kNewPassword, kNewPassword + "x"),
       rule(reset, "NewPasswordConfirmation", "eqfield")},
      {"new password without a digit", "PUT", "/v1/users/reset-password/some-token",
       newPasswords("NoDigits!", "NoDigits!"), rule(reset, "NewPassword", "password")},
      {"reset with an undeclared key", "PUT", "/v1/users/reset-password/some-token",
       R"({"password":"x"})", R"(json: unknown field "password")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset cases use a token that does not exist and still expect 400 rather than 404, which
    // shows that the body is checked before the token is looked up.
    const auto reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(errorText(reply), c.error);
  }
  EXPECT_EQ(count("users"), "0");
  EXPECT_EQ(sendGrid.requestCount(), 0u);
}

// Log-in answers 401 without telling why; the log line says why.
TEST_F(AccountsTest, LogInRefusals) {
  start();
  activeUser("ada");
  registerUser("bob");  // never activated

  struct Case {
    std::string name;
    std::string email;
    std::string password;
    std::string loggedError;  // empty: any text but "resource not found"
  };
  const std::vector<Case> cases = {
      {"wrong password", "ada@example.com", "Wrong1!pass", ""},
      {"unknown e-mail", "nobody@example.com", kPassword, "resource not found"},
      {"account not activated", "bob@example.com", kPassword, "resource not found"},
      {"e-mail in other letter case", "ADA@example.com", kPassword, "resource not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of earlier lines is taken before the request, so the check after it proves that
    // this request added exactly one.
    const auto before = logLines("unauthorized").size();
    const auto reply = call("POST", "/v1/authentication/token", credentials(c.email, c.password));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, kUnauthorizedBody);
    // This wait has to come before lastLoggedError(), which would otherwise read the line of the
    // previous case.
    EXPECT_EQ(logLines("unauthorized", before + 1).size(), before + 1);
    const std::string logged = lastLoggedError("unauthorized");
    // For a wrong password the exact text is left open. It only has to differ from "resource not
    // found", so that the log separates a wrong password from an unknown or inactive account.
    if (c.loggedError.empty()) {
      EXPECT_NE(logged, "resource not found");
      EXPECT_FALSE(logged.empty());
    } else {
      EXPECT_EQ(logged, c.loggedError);
    }
  }
}

// Refresh takes exactly "Bearer <token>" with a token the service signed that names an active
// user by number; everything else answers 401.
TEST_F(AccountsTest, RefreshRefusalsAndWhatItAccepts) {
  start();
  const std::int64_t ada = activeUser("ada");
  const std::int64_t carol = activeUser("carol");
  const auto loggedIn =
      call("POST", "/v1/authentication/token", credentials("ada@example.com", kPassword));
  ASSERT_EQ(loggedIn.status, 201) << loggedIn.body;
  const json::value pair = parsed(loggedIn);
  const std::string accessToken(pair.at("data").at("token").as_string());
  const std::string refreshToken(pair.at("data").at("refresh_token").as_string());

  // The expiry, one hour ahead, that the hand-made tokens share, so that none of them is refused
  // for its age except the one made to be expired.
  const std::int64_t hour = nowSeconds() + 3600;
  const std::string carolToken = signedToken({{"sub", carol}, {"exp", hour}});
  // Carol is deactivated directly in the database while her token keeps a valid signature and
  // expiry, so only the look-up of the user can refuse it.
  ASSERT_TRUE(db.exec("UPDATE users SET is_active = false WHERE id = $1", {std::to_string(carol)}));

  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    int status;
    std::string loggedError;  // for 401; empty: any text
  };
  // Each refused case departs from a good header in one respect, and the logged text shows which
  // check stopped it. The value 1e19 lies above 9.22e18, the largest signed 64-bit number, so it
  // cannot be a user id. The id ada + 1000 is well formed but belongs to nobody, as the test
  // creates just two users.
  const std::vector<Case> cases = {
      {"no header", std::nullopt, 401, "refresh token is required"},
      {"empty header", "", 401, "refresh token is required"},
      {"lower-case scheme", "bearer " + refreshToken, 401, "invalid Authorization header"},
      {"no space", "Bearer" + refreshToken, 401, "invalid Authorization header"},
      {"two spaces", "Bearer  " + refreshToken, 401, "invalid Authorization header"},
      {"scheme only", "Bearer", 401, "invalid Authorization header"},
      {"not a token", "Bearer not.a.token", 401, ""},
      {"another secret", "Bearer " + signedToken({{"sub", ada}, {"exp", hour}}, "other-secret"),
       401, ""},
      {"expired", "Bearer " + signedToken({{"sub", ada}, {"exp", nowSeconds() - 10}}), 401, ""},
      {"sub as text", "Bearer " + signedToken({{"sub", std::to_string(ada)}, {"exp", hour}}), 401,
       "invalid token"},
      {"no sub", "Bearer " + signedToken({{"exp", hour}}), 401, "invalid token"},
      {"sub beyond 64 bits", "Bearer " + signedToken({{"sub", 1e19}, {"exp", hour}}), 401,
       "invalid token"},
      {"unknown user", "Bearer " + signedToken({{"sub", ada + 1000}, {"exp", hour}}), 401,
       "resource not found"},
      {"deactivated user", "Bearer " + carolToken, 401, "resource not found"},
      // Refresh checks neither audience nor issuer, so an access token serves as well.
      {"access token", "Bearer " + accessToken, 201, ""},
      {"sub written as a floating-point number",
       "Bearer " + signedToken({{"sub", static_cast<double>(ada)}, {"exp", hour}}), 201, ""},
  };
  const auth::JWTAuthenticator verifier(kSecret, kAudience, kAudience);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = logLines("unauthorized").size();
    const auto reply = refreshWith(c.authorization);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 201) {
      const json::value renewed = parsed(reply);
      ASSERT_TRUE(renewed.is_object() && renewed.at("data").is_object()) << reply.body;
      const auto token = verifier.ValidateToken(renewed.at("data").at("token").as_string());
      ASSERT_TRUE(token) << token.error().text();
      // Each accepted token names ada, so the new pair must be hers too, even where her id came as
      // a floating-point number.
      EXPECT_EQ(token.value().claims.at("sub").to_number<std::int64_t>(), ada);
      // The checks after this belong to refusals: an accepted request has another body and adds no
      // "unauthorized" line.
      continue;
    }
    EXPECT_EQ(reply.body, kUnauthorizedBody);
    EXPECT_EQ(logLines("unauthorized", before + 1).size(), before + 1);
    const std::string logged = lastLoggedError("unauthorized");
    if (c.loggedError.empty()) {
      EXPECT_FALSE(logged.empty());
    } else {
      EXPECT_EQ(logged, c.loggedError);
    }
  }
}

// A reset request names an active account; anything else answers 400 and mails nothing.
TEST_F(AccountsTest, ResetRequestsForUnknownOrInactiveAddressesAreRefused) {
  start();
  registerUser("bob");  // never activated
  // Bob's invitation has already been recorded, so the check at the end compares with this count
  // and not with 0.
  const std::size_t mails = sendGrid.requestCount();
  for (const std::string email : {"nobody@example.com", "bob@example.com"}) {
    SCOPED_TRACE(email);
    const auto reply = call("POST", "/v1/authentication/forgot-password", body({{"email", email}}));
    EXPECT_EQ(reply.status, 400);
    // Both addresses get the same text, so the reply does not tell an unknown account from an
    // inactive one.
    EXPECT_EQ(errorText(reply), "resource not found");
  }
  EXPECT_EQ(count("password_reset_requests"), "0");
  EXPECT_EQ(sendGrid.requestCount(), mails);
}

// Two reset links are both valid until one of them is used. (With an interval of 0 between reset
// mails, every request mails.)
TEST_F(AccountsTest, EitherResetLinkWorksUntilOneIsUsed) {
  start({{"RESET_MAIL_INTERVAL", "0s"}});
  activeUser("ada");
  const std::string forgot = body({{"email", "ada@example.com"}});
  ASSERT_EQ(call("POST", "/v1/authentication/forgot-password", forgot).status, 201);
  const std::string first = lastMailedToken("/reset-password/");
  ASSERT_EQ(call("POST", "/v1/authentication/forgot-password", forgot).status, 201);
  const std::string second = lastMailedToken("/reset-password/");
  EXPECT_NE(first, second);
  EXPECT_EQ(count("password_reset_requests"), "2");

  EXPECT_EQ(
      call("PUT", "/v1/users/reset-password/" + second, newPasswords(kNewPassword, kNewPassword))
          .status,
      204);
  EXPECT_EQ(
      call("PUT", "/v1/users/reset-password/" + first, newPasswords(kNewPassword, kNewPassword))
          .status,
      404);
}

// An invitation or reset link is refused from the instant of its expiry on, and changes nothing.
TEST_F(AccountsTest, ExpiredLinksAnswerNotFound) {
  start();
  registerUser("ada");
  // Ada's token must be read before bob is set up, because activeUser() sends a mail of its own
  // and lastMailedToken() looks only at the latest.
  const std::string invitation = lastMailedToken("/confirm/");
  activeUser("bob");
  ASSERT_EQ(call("POST", "/v1/authentication/forgot-password", body({{"email", "bob@example.com"}}))
                .status,
            201);
  const std::string reset = lastMailedToken("/reset-password/");
  // The expiry is moved one second into the past by the database's own clock, so the test need not
  // wait for it. Bob's invitation was used up by his activation, so only ada's is left to change.
  ASSERT_TRUE(db.exec("UPDATE invitations SET expiry = now() - interval '1 second'"));
  ASSERT_TRUE(db.exec("UPDATE password_reset_requests SET expiry = now() - interval '1 second'"));

  const auto activation = call("PUT", "/v1/users/activate/" + invitation, {});
  EXPECT_EQ(activation.status, 404);
  EXPECT_EQ(activation.body, kNotFoundBody);
  EXPECT_EQ(db.queryValue("SELECT is_active FROM users WHERE username = 'ada'"), "f");

  const auto resetReply =
      call("PUT", "/v1/users/reset-password/" + reset, newPasswords(kNewPassword, kNewPassword));
  EXPECT_EQ(resetReply.status, 404);
  EXPECT_EQ(resetReply.body, kNotFoundBody);
  // That the old password still opens the account shows that the refused reset did not touch it.
  EXPECT_EQ(
      call("POST", "/v1/authentication/token", credentials("bob@example.com", kPassword)).status,
      201);
}

// When no mail can be sent, registration is undone and answers 500; a later one succeeds.
TEST_F(AccountsTest, RegistrationWithoutAMailLeavesNothingBehind) {
  start();
  sendGrid.setReply(FakeReply::Drop());
  const auto reply = call("POST", "/v1/authentication/register",
                          registration("ada", "ada@example.com"), {}, kFailingMailTimeout);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(errorText(reply), "internal server error");
  // Three requests are the three attempts: each reached the mail service and none got an answer.
  EXPECT_EQ(sendGrid.requestCount(), 3u);
  EXPECT_EQ(count("users"), "0");
  EXPECT_EQ(count("invitations"), "0");

  // The reply's own line comes last on its thread: once it is written, so are the others.
  EXPECT_EQ(logLines("internal server error", 1).size(), 1u);
  // No wait is needed here, since the line before has already waited for the last one this request
  // writes.
  const auto failed = logLines("failed to send welcome email");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("level"), json::value("error"));
  EXPECT_TRUE(failed[0].at("error").as_string().starts_with(
      "failed to send the email after 3 attempts, error: "))
      << failed[0].at("error");
  // This line would mean that removing the new user had failed, so its absence backs up the empty
  // tables above.
  EXPECT_TRUE(logLines("failed to rollback user creation").empty());
  EXPECT_TRUE(logLines("email sent").empty());

  // The same names are free again.
  sendGrid.setReply(FakeReply::Accepted());
  // This succeeds only if the failed registration released both the user name and the address,
  // which would otherwise be refused as taken.
  registerUser("ada");
  EXPECT_EQ(count("users"), "1");
}

// A mail service that answers with an error status has still taken the request: both mails
// count as sent, and the log line carries the status.
TEST_F(AccountsTest, AnErrorStatusFromTheMailServiceIsNoFailure) {
  start();
  sendGrid.setReply(FakeReply::Status(500));
  // The fake service records a request even when it answers 500, so the token can still be read
  // from the mail and the account activated.
  const std::int64_t id = activeUser("ada");
  EXPECT_GT(id, 0);
  const auto forgot =
      call("POST", "/v1/authentication/forgot-password", body({{"email", "ada@example.com"}}));
  EXPECT_EQ(forgot.status, 201) << forgot.body;
  EXPECT_EQ(count("password_reset_requests"), "1");
  // One request is the invitation and one the reset mail; any retry would raise the count.
  EXPECT_EQ(sendGrid.requestCount(), 2u) << "an error status is not retried";

  const auto sent = logLines("email sent", 2);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& line : sent)
    EXPECT_EQ(line.at("status code"), json::value(500));
}

// OpenSSL's random source failing in the running server, made real with a configuration that
// names a random generator that does not exist: every RAND_bytes call of the process fails.
// The two requests that need a random token answer 500 and change nothing; everything else is
// served as before, and the process goes on.
TEST_F(AccountsTest, AFailingRandomSourceFailsOnlyTheRequestsThatNeedAToken) {
  TempDir dir;
  const std::string config = (dir.path() / "openssl.cnf").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the server starts and reads the file.
  std::ofstream(config) << "openssl_conf = init\n[init]\nrandom = random\n"
                           "[random]\nrandom = NO-SUCH-GENERATOR\n";
  // The setting reaches only the server process. The test's own process keeps a working random
  // source, which it needs to hash the password below.
  start({{"OPENSSL_CONF", config}});
  // Inserted directly: a registration through the server needs the random source.
  const auto hash = store::bcryptHash(kPassword, 4);
  // The row is written as an activated account with the "user" role looked up by name, so that the
  // reset request gets as far as making its token and the log-in at the end can succeed.
  ASSERT_TRUE(hash) << hash.error().text();
  ASSERT_TRUE(
      db.exec("INSERT INTO users (first_name, last_name, username, email, password, is_active, "
              "role_id) VALUES ('Ada', 'L', 'ada', 'ada@example.com', convert_to($1, 'UTF8'), "
              "true, (SELECT id FROM roles WHERE name = 'user'))",
              {*hash}));

  struct Case {
    std::string name;
    std::string target;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"registration", "/v1/authentication/register", registration("bob", "bob@example.com")},
      {"reset request", "/v1/authentication/forgot-password", body({{"email", "ada@example.com"}})},
  };
  // Twice each: a failure leaves nothing behind that changes the next request.
  std::size_t failures = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      const auto reply = call("POST", c.target, c.payload);
      EXPECT_EQ(reply.status, 500) << reply.body;
      EXPECT_EQ(errorText(reply), "internal server error");
      // The count runs across both rounds, since the log is never cleared: it reaches 4 after two
      // rounds of two requests.
      ++failures;
      EXPECT_EQ(logLines("internal server error", failures).size(), failures);
      EXPECT_TRUE(lastLoggedError("internal server error").starts_with("random source failed"))
          << lastLoggedError("internal server error");
    }
  }
  // The only user is the one inserted by the test, so neither attempt to register bob left a row.
  EXPECT_EQ(count("users"), "1");
  EXPECT_EQ(count("invitations"), "0");
  EXPECT_EQ(count("password_reset_requests"), "0");
  EXPECT_EQ(sendGrid.requestCount(), 0u);

  // Log-in and the health check need no random bytes and are served on.
  EXPECT_EQ(
      call("POST", "/v1/authentication/token", credentials("ada@example.com", kPassword)).status,
      201);
  EXPECT_EQ(call("GET", "/v1/health", {}).status, 200);
  // The failures must stay within their requests: after four of them the same process is still
  // running.
  EXPECT_TRUE(server->running()) << server->describeExit();
}

// The tokens of one log-in.
struct TokenPair {
  std::string access;
  std::string refresh;
  std::int64_t issuedAt = 0;  // the access token's "iat"
};

// A password reset ends every token issued before it, with the user cache off and on, and the
// one issued in the reset's own second too; tokens issued after it work, the one issued in that
// same second included. The reply to an ended token is that of any bad token.
TEST_F(AccountsTest, AResetEndsTheTokensIssuedBeforeIt) {
  const auth::JWTAuthenticator verifier(kSecret, kAudience, kAudience);
  const auto logIn = [&](const std::string& email, const std::string& password) {
    const auto reply = call("POST", "/v1/authentication/token", credentials(email, password));
    EXPECT_EQ(reply.status, 201) << reply.body;
    const json::value pair = parsed(reply);
    TokenPair tokens;
    if (!pair.is_object() || !pair.at("data").is_object())
      return tokens;
    tokens.access = pair.at("data").at("token").as_string();
    tokens.refresh = pair.at("data").at("refresh_token").as_string();
    const auto claims = verifier.ValidateToken(tokens.access);
    EXPECT_TRUE(claims) << claims.error().text();
    if (claims)
      tokens.issuedAt = claims.value().claims.at("iat").to_number<std::int64_t>();
    return tokens;
  };
  const auto me = [&](const std::string& token) {
    return call("GET", "/v1/users/me", {}, {{"Authorization", "Bearer " + token}});
  };

  OwnRedis redis;
  ASSERT_NO_FATAL_FAILURE(redis.start());
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cache on" : "cache off");
    const std::string name = cached ? "cached" : "uncached";
    const std::string email = name + "@example.com";
    sendGrid.clearRequests();
    // A reset request per attempt below, each mailed.
    Environment env = {{"RESET_MAIL_INTERVAL", "0s"}};
    if (cached)
      env.insert({{"REDIS_ENABLED", "true"}, {"REDIS_ADDR", redis.addr()}});
    start(env);
    const std::int64_t id = activeUser(name);
    const TokenPair older = logIn(email, kPassword);
    ASSERT_EQ(me(older.access).status, 200);  // and cached, with the cache on

    // Log-in, reset and log-in again, all in one second when the machine allows (it is tried
    // again otherwise): the token's whole-second "iat" alone cannot tell these two apart.
    TokenPair before;
    TokenPair after;
    bool sameSecond = false;
    std::string password = kPassword;
    for (int attempt = 0; attempt < 3 && !sameSecond; ++attempt) {
      ASSERT_EQ(call("POST", "/v1/authentication/forgot-password", body({{"email", email}})).status,
                201);
      const std::string resetToken = lastMailedToken("/reset-password/");
      const std::string newPassword = kNewPassword + std::to_string(attempt);
      // Start just after a second begins.
      const auto nextSecond = std::chrono::system_clock::time_point(
          std::chrono::seconds(nowSeconds() + 1) + std::chrono::milliseconds(20));
      std::this_thread::sleep_until(nextSecond);
      before = logIn(email, password);
      const auto reset = call("PUT", "/v1/users/reset-password/" + resetToken,
                              newPasswords(newPassword, newPassword));
      ASSERT_EQ(reset.status, 204) << reset.body;
      const std::int64_t resetSecond = nowSeconds();
      password = newPassword;
      after = logIn(email, password);
      sameSecond = before.issuedAt == resetSecond;
      RecordProperty(name + "_attempts", attempt + 1);

      const struct {
        std::string name;
        const TokenPair* tokens;
        bool valid;
      } holders[] = {{"a token of an earlier second", &older, false},
                     {"a token of the reset's second, issued before it", &before, false},
                     {"a token issued after the reset", &after, true}};
      for (const auto& holder : holders) {
        SCOPED_TRACE(holder.name);
        const std::size_t refusals = logLines("unauthorized").size();
        const HttpResponse read = me(holder.tokens->access);
        const HttpResponse refreshed = refreshWith("Bearer " + holder.tokens->refresh);
        // Refresh takes access tokens too, under the same rule.
        const HttpResponse refreshedByAccess = refreshWith("Bearer " + holder.tokens->access);
        if (holder.valid) {
          EXPECT_EQ(read.status, 200) << read.body;
          EXPECT_EQ(refreshed.status, 201) << refreshed.body;
          EXPECT_EQ(refreshedByAccess.status, 201) << refreshedByAccess.body;
          continue;
        }
        for (const HttpResponse* reply : {&read, &refreshed, &refreshedByAccess}) {
          EXPECT_EQ(reply->status, 401);
          EXPECT_EQ(reply->body, kUnauthorizedBody);
        }
        const auto lines = logLines("unauthorized", refusals + 3);
        ASSERT_EQ(lines.size(), refusals + 3);
        for (std::size_t i = refusals; i < lines.size(); ++i)
          EXPECT_EQ(lines[i].at("error"),
                    json::value("token issued before the password was reset"));
      }
      // The pair that refresh gives after the reset works as well.
      const HttpResponse renewed = refreshWith("Bearer " + after.refresh);
      ASSERT_EQ(renewed.status, 201) << renewed.body;
      EXPECT_EQ(me(std::string(parsed(renewed).at("data").at("token").as_string())).status, 200);
    }
    EXPECT_TRUE(sameSecond) << "log-in and reset never shared a second";
    EXPECT_GT(after.issuedAt, before.issuedAt);

    if (cached) {
      // A user cached by an earlier version of the server, without the time its tokens are
      // valid from, is read from the database again rather than believed.
      auto rdb = store::cache::NewRedisClient(redis.addr(), "", 0);
      const std::string key = "user-" + std::to_string(id);
      const std::string oldForm =
          json::serialize(json::object{{"id", id},
                                       {"first_name", "First " + name},
                                       {"last_name", "Last " + name},
                                       {"username", name},
                                       {"email", email},
                                       {"is_active", true},
                                       {"role_id", 1},
                                       {"created_at", "2025-01-01T00:00:00Z"},
                                       {"updated_at", "2025-01-01T00:00:00Z"}});
      ASSERT_TRUE(rdb->command({"SET", key, oldForm}, util::kNoDeadline));
      EXPECT_EQ(me(older.access).status, 401);
      EXPECT_EQ(me(after.access).status, 200);
      const auto refilled = rdb->command({"GET", key}, util::kNoDeadline);
      ASSERT_TRUE(refilled) << refilled.error().text();
      EXPECT_NE(refilled.value().text, oldForm);
    }
    stop();
  }
}

// At most one reset mail per address and RESET_MAIL_INTERVAL; the reply is the same either way,
// and a mail that could not be sent does not count.
TEST_F(AccountsTest, ResetMailsPerAddressAreSpacedByTheInterval) {
  start({{"RESET_MAIL_INTERVAL", "2s"}});
  const std::int64_t ada = activeUser("ada");
  activeUser("bob");
  const std::size_t invitations = sendGrid.requestCount();
  const auto forgot = [&](const std::string& who) {
    return call("POST", "/v1/authentication/forgot-password",
                body({{"email", who + "@example.com"}}));
  };
  const auto resetRows = [&](std::int64_t id) {
    return db.queryValue("SELECT count(*) FROM password_reset_requests WHERE user_id = $1",
                         {std::to_string(id)});
  };
  const std::string created = R"({"data":""})"
                              "\n";

  // Ten requests in a row: one mail, one stored request, ten identical replies.
  for (int i = 0; i < 10; ++i) {
    const auto reply = forgot("ada");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, created);
  }
  EXPECT_EQ(sendGrid.requestCount(), invitations + 1);
  EXPECT_EQ(resetRows(ada), "1");
  // Another address has an interval of its own.
  EXPECT_EQ(forgot("bob").status, 201);
  EXPECT_EQ(sendGrid.requestCount(), invitations + 2);

  // A mail that fails frees the address at once.
  sendGrid.setReply(FakeReply::Status(202));
  std::this_thread::sleep_for(2100ms);
  sendGrid.queueReplies({FakeReply::Drop(), FakeReply::Drop(), FakeReply::Drop()});
  EXPECT_EQ(call("POST", "/v1/authentication/forgot-password", body({{"email", "ada@example.com"}}),
                 {}, kFailingMailTimeout)
                .status,
            500);
  const auto again = forgot("ada");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(sendGrid.requestCount(), invitations + 2 + 3 + 1);
  EXPECT_EQ(resetRows(ada), "3");  // the failed mail's request stays, as before
}

}  // namespace
}  // namespace quorvia::testing
