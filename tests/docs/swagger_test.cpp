// The API description: rendering of the template, escaping of the description, the registry.

#include "docs/swagger.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "docs/docs.hpp"
#include "docs/registry.hpp"

namespace quorvia::docs {
namespace {

// Records a failure for invalid JSON and then returns an empty object, so the caller continues
// with a defined value. A caller that reads members with at() will then get an exception for the
// missing key.
boost::json::object parseObject(const std::string& text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  // The printed text is cut to 400 characters, because the whole API description would bury the
  // parser's message.
  EXPECT_FALSE(ec) << ec.message() << "\n" << text.substr(0, 400);
  if (ec || !value.is_object())
    return {};
  return std::move(value.as_object());
}

// SwaggerInfo as start-up leaves it, without touching the process-wide one.
Swagger configured() {
  Swagger doc = SwaggerInfo;
  doc.version = "0.0.1";
  doc.host = "api.example.test:8443";
  doc.basePath = "/v1";
  return doc;
}

TEST(SwaggerDocument, FillsEveryPlaceholderAndKeepsTheTopLevelOrder) {
  const auto doc = parseObject(configured().readDoc());

  // Boost.JSON iterates an object in the order its members were read, so this list reflects the
  // order in the rendered text and not a sorted one.
  std::vector<std::string> keys;
  for (const auto& member : doc)
    keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemes", "swagger", "info", "host", "basePath",
                                            "paths", "definitions", "securityDefinitions"}));

  // No schemes are configured, and the member must still be present as an empty list.
  EXPECT_EQ(doc.at("schemes"), boost::json::array());
  EXPECT_EQ(doc.at("swagger"), "2.0");
  EXPECT_EQ(doc.at("host"), "api.example.test:8443");
  EXPECT_EQ(doc.at("basePath"), "/v1");
  const auto& info = doc.at("info").as_object();
  EXPECT_EQ(info.at("version"), "0.0.1");
  EXPECT_EQ(info.at("title"), "Quorvia API Template");
  EXPECT_EQ(info.at("description"), SwaggerInfo.description.c_str());
  for (const auto* key : {"termsOfService", "contact", "license"})
    EXPECT_TRUE(info.contains(key)) << key;
  EXPECT_EQ(doc.at("securityDefinitions"),
            boost::json::parse(R"({"ApiKeyAuth":{"type":"apiKey","name":"Authorization",)"
                               R"("in":"header"}})"));
}

TEST(SwaggerDocument, StartsWithEmptyVersionAndHost) {
  // Until start-up sets them; reading by name renders the registered record itself.
  Swagger fresh = SwaggerInfo;
  // Works on a copy, so the result does not depend on whether something else has already filled in
  // the shared record. Cleared values must render as empty strings, and the base path shows that
  // it comes with the record and is not set at start-up.
  fresh.version.clear();
  fresh.host.clear();
  const auto doc = parseObject(fresh.readDoc());
  EXPECT_EQ(doc.at("info").at("version"), "");
  EXPECT_EQ(doc.at("host"), "");
  EXPECT_EQ(doc.at("basePath"), "/v1");
}

// One row of the expected API. Rows are looked up by path and method, so their own order is free,
// but parameters and statuses are compared as lists and must follow the document's order.
struct Operation {
  std::string path;
  std::string method;
  std::string tag;
  bool key;  // lists the ApiKeyAuth requirement
  std::string summary;
  std::vector<std::string> parameters;  // "in:name", in order
  std::vector<std::string> statuses;
};

TEST(SwaggerDocument, ListsEveryOperationWithItsTagSecurityParametersAndStatuses) {
  // The refresh operation has no key requirement although it reads the Authorization header: there
  // the header is listed as an ordinary parameter.
  const std::vector<Operation> operations = {
      {"/admin/users", "get", "admin", true, "Fetches all users", {}, {"200", "400", "404", "500"}},
      {"/authentication/forgot-password",
       "post",
       "authentication",
       false,
       "Forgot Password",
       {"body:payload"},
       {"201", "400", "401", "500"}},
      {"/authentication/refresh",
       "post",
       "authentication",
       false,
       "Refresh a token",
       {"header:Authorization"},
       {"201", "400", "401", "500"}},
      {"/authentication/register",
       "post",
       "authentication",
       false,
       "Register a new User",
       {"body:payload"},
       {"201", "400", "500"}},
      {"/authentication/token",
       "post",
       "authentication",
       false,
       "Create a new token",
       {"body:payload"},
       {"201", "400", "401", "500"}},
      {"/health", "get", "ops", false, "Health Check", {}, {"204", "500"}},
      {"/posts",
       "post",
       "posts",
       true,
       "Creates a new Post",
       {"body:in"},
       {"200", "400", "404", "500"}},
      {"/posts/{id}",
       "get",
       "posts",
       true,
       "Fetches a Post",
       {"path:id"},
       {"200", "400", "404", "500"}},
      {"/posts/{id}",
       "delete",
       "posts",
       true,
       "Deletes a Post",
       {"path:id"},
       {"204", "404", "500"}},
      {"/posts/{id}",
       "patch",
       "posts",
       true,
       "Update a Post",
       {"path:id", "body:in"},
       {"200", "400", "404", "500"}},
      {"/posts/{id}/comments",
       "post",
       "comments",
       true,
       "Creates a new Comment",
       {"path:id"},
       {"200", "400", "404", "500"}},
      {"/users/activate/{token}",
       "put",
       "users",
       true,
       "Activate/Register a user",
       {"path:token"},
       {"204", "404", "500"}},
      {"/users/feed",
       "get",
       "feed",
       true,
       "Fetches the user feed",
       {"query:limit", "query:offset", "query:sort", "query:tags", "query:search", "query:since",
        "query:until"},
       {"200", "400", "500"}},
      {"/users/reset-password/{token}",
       "put",
       "users",
       true,
       "Reset user password",
       {"body:payload", "path:token"},
       {"204", "400", "401", "500"}},
      {"/users/{id}",
       "get",
       "users",
       true,
       "Fetches a user Profile",
       {"path:id"},
       {"200", "400", "404", "500"}},
      {"/users/{id}",
       "patch",
       "users",
       true,
       "Update a user Profile",
       {"path:id", "body:payload"},
       {"200", "400", "404", "500"}},
      {"/users/{id}/follow", "put", "users", false, "Follows a user", {"path:id"}, {"204", "400"}},
      {"/users/{id}/password",
       "patch",
       "users",
       true,
       "Update user password",
       {"path:id", "body:payload"},
       {"204", "400", "401", "404", "500"}},
      {"/users/{id}/unfollow",
       "put",
       "users",
       false,
       "Unfollows a user",
       {"path:id"},
       {"204", "400", "404"}},
  };

  const auto doc = parseObject(configured().readDoc());
  const auto& paths = doc.at("paths").as_object();
  std::size_t listed = 0;
  // One path can hold several methods, so the methods are summed and not the paths: "/posts/{id}"
  // counts three times, for get, delete and patch.
  for (const auto& [path, item] : paths)
    listed += item.as_object().size();
  // The rows are distinct and each is looked up below, so an equal count also rules out operations
  // in the document that the table does not know.
  EXPECT_EQ(listed, operations.size()) << "operations in the document";

  // A security requirement is a list of objects naming a scheme. The inner list holds scopes, and
  // an API key has none.
  const boost::json::value keyRequirement = boost::json::parse(R"([{"ApiKeyAuth":[]}])");
  for (const auto& op : operations) {
    SCOPED_TRACE(op.method + " " + op.path);
    const auto* item = paths.if_contains(op.path);
    // if_contains returns a null pointer for a missing key, so the test has to stop here before
    // the pointer is used.
    ASSERT_NE(item, nullptr);
    const auto* found = item->as_object().if_contains(op.method);
    ASSERT_NE(found, nullptr);
    const auto& operation = found->as_object();

    EXPECT_EQ(operation.at("summary"), op.summary.c_str());
    EXPECT_TRUE(operation.at("description").is_string());
    // Compares the whole list, so an additional tag on the operation would fail as well.
    EXPECT_EQ(operation.at("tags"), boost::json::array({op.tag.c_str()}));
    if (op.key) {
      EXPECT_EQ(operation.at("security"), keyRequirement);
    } else {
      // The member has to be absent, since an empty list would be a different document.
      EXPECT_FALSE(operation.contains("security"));
    }

    std::vector<std::string> parameters;
    // An operation without parameters may leave the member out. The collected list then stays
    // empty and matches the {} in its row.
    if (const auto* list = operation.if_contains("parameters")) {
      for (const auto& p : list->as_array()) {
        const auto& param = p.as_object();
        parameters.push_back(std::string(param.at("in").as_string()) + ":" +
                             std::string(param.at("name").as_string()));
        // Path, body and header parameters are required; the feed's query ones are not.
        const auto* required = param.if_contains("required");
        // A missing "required" counts as false, so query parameters may either omit it or set it
        // to false. The failure message names the parameter that was just added.
        EXPECT_EQ(required && required->as_bool(), param.at("in") != "query") << parameters.back();
      }
    }
    EXPECT_EQ(parameters, op.parameters);

    std::vector<std::string> statuses;
    // Replies are visited in document order, so the statuses in the table have to be listed in the
    // same order.
    for (const auto& [status, reply] : operation.at("responses").as_object()) {
      statuses.emplace_back(status);
      EXPECT_TRUE(reply.as_object().at("description").is_string()) << status;
    }
    EXPECT_EQ(statuses, op.statuses);
  }
}

TEST(SwaggerDocument, DeclaresJsonMediaTypesExceptForHealthAndPasswordReset) {
  const auto doc = parseObject(configured().readDoc());
  const boost::json::value json = boost::json::array({"application/json"});
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, value] : item.as_object()) {
      SCOPED_TRACE(std::string(method) + " " + std::string(path));
      const auto& operation = value.as_object();
      const bool health = path == "/health";
      const bool reset = path == "/users/reset-password/{token}";
      // The two exceptions differ: the health check declares neither member, while the password
      // reset accepts JSON but declares nothing for its reply.
      EXPECT_EQ(operation.contains("consumes"), !health);
      EXPECT_EQ(operation.contains("produces"), !health && !reset);
      // Presence was judged above, and here the content is compared only if the member exists, so
      // a missing one is reported once and does not cause a null access.
      if (const auto* consumes = operation.if_contains("consumes")) {
        EXPECT_EQ(*consumes, json);
      }
      if (const auto* produces = operation.if_contains("produces")) {
        EXPECT_EQ(*produces, json);
      }
    }
  }
}

// One expected record. Both lists are compared in order, so a new property has to be entered at
// its alphabetical place.
struct Definition {
  std::string name;
  std::vector<std::string> properties;  // in the document's (alphabetical) order
  std::vector<std::string> required;
};

TEST(SwaggerDocument, DefinesEveryRecordWithItsPropertiesAndRequiredOnes) {
  const std::vector<std::string> user = {"created_at", "email",     "first_name", "id",
                                         "is_active",  "last_name", "role",       "role_id",
                                         "updated_at", "username"};
  std::vector<std::string> userWithToken = user;
  // Index 8 is the place of "updated_at", so "token" lands between "role_id" and "updated_at" and
  // the list stays alphabetical. Adding a user property that sorts before it shifts this index.
  userWithToken.insert(userWithToken.begin() + 8, "token");
  const std::vector<std::string> post = {"comments", "content", "created_at", "id",
                                         "tags",     "title",   "updated_at", "user",
                                         "user_id",  "version"};
  std::vector<std::string> postWithMetadata = post;
  // Goes to the front because '_' sorts before 's', which puts "comment_count" ahead of
  // "comments".
  postWithMetadata.insert(postWithMetadata.begin(), "comment_count");

  // An empty last list means that the record declares no required properties, as with the update
  // payloads for posts and user profiles, where a request may carry just some of the fields.
  const std::vector<Definition> definitions = {
      {"main.CreatePostPayload", {"content", "tags", "title"}, {"content", "title"}},
      {"main.CredentialsPayload", {"email", "password"}, {"email", "password"}},
      {"main.ForgotPasswordPayload", {"email"}, {"email"}},
      {"main.RegisterUserPayload",
       {"email", "first_name", "last_name", "password", "username"},
       {"email", "first_name", "last_name", "password", "username"}},
      {"main.UpdatePostPayload", {"content", "title"}, {}},
      {"main.UserWithToken", userWithToken, {}},
      {"main.resetPasswordPayload",
       {"new_password", "new_password_confirmation"},
       {"new_password", "new_password_confirmation"}},
      {"main.updateUserPasswordPayload",
       {"current_password", "new_password"},
       {"current_password", "new_password"}},
      {"main.updateUserPayload", {"email", "first_name", "last_name", "username"}, {}},
      {"store.Comment",
       {"content", "created_at", "id", "post_id", "updated_at", "user", "user_id"},
       {}},
      {"store.Post", post, {}},
      {"store.PostWithMetadata", postWithMetadata, {}},
      {"store.Role", {"description", "id", "level", "name"}, {}},
      {"store.User", user, {}},
  };

  const auto doc = parseObject(configured().readDoc());
  const auto& defs = doc.at("definitions").as_object();
  // Together with the lookup of each name below, the equal size shows that the document defines no
  // further records.
  EXPECT_EQ(defs.size(), definitions.size());
  for (const auto& def : definitions) {
    SCOPED_TRACE(def.name);
    const auto* found = defs.if_contains(def.name);
    ASSERT_NE(found, nullptr);
    const auto& object = found->as_object();
    EXPECT_EQ(object.at("type"), "object");
    std::vector<std::string> properties;
    for (const auto& [key, value] : object.at("properties").as_object())
      properties.emplace_back(key);
    EXPECT_EQ(properties, def.properties);
    std::vector<std::string> required;
    // Records without required properties may omit the member, which is treated like an empty
    // list.
    if (const auto* list = object.if_contains("required")) {
      for (const auto& name : list->as_array())
        required.emplace_back(name.as_string());
    }
    EXPECT_EQ(required, def.required);
  }

  // The limits that the validator applies, and the references between the records.
  EXPECT_EQ(defs.at("main.CredentialsPayload").at("properties").at("password"),
            boost::json::parse(R"({"type":"string","maxLength":72,"minLength":3})"));
  // References into nested members use at(), which throws if a step is missing, so a renamed
  // property also ends the test with a failure.
  EXPECT_EQ(defs.at("main.CreatePostPayload").at("properties").at("content").at("maxLength"), 1000);
  EXPECT_EQ(defs.at("store.User").at("properties").at("role"),
            boost::json::parse(R"({"$ref":"#/definitions/store.Role"})"));
  EXPECT_EQ(
      defs.at("store.Post").at("properties").at("comments"),
      boost::json::parse(R"({"type":"array","items":{"$ref":"#/definitions/store.Comment"}})"));
}

struct EscapeCase {
  std::string name;
  std::string description;
};

TEST(SwaggerDocument, EscapesTheDescriptionSoTheDocumentStaysValidJson) {
  // The non-ASCII text is split into two literals because a hex escape takes in as many hex digits
  // as follow. Without the split, the 'e' after \x9f would become part of the escape.
  const std::vector<EscapeCase> cases = {
      {"double quotes", R"(The "quoted" API)"},
      {"tab", "before\tafter"},
      {"line breaks", "first line\nsecond line\n"},
      {"all at once", "\"\t\n\"\"\t"},
      {"empty", ""},
      {"non-ASCII",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x80\x94 API"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Swagger doc = configured();
    doc.description = c.description;
    // The check is a round trip: the description is escaped while rendering, and parsing must give
    // back the original text. How a character is escaped is left open.
    const auto parsed = parseObject(doc.readDoc());
    // parseObject gives an empty object when the text is not valid JSON, so this stops the test
    // before at("info") would throw.
    ASSERT_TRUE(parsed.contains("info"));
    EXPECT_EQ(parsed.at("info").at("description"), c.description.c_str());
  }
}

// Only the description is escaped by the template. Title and host go in as they stand, so whoever
// sets them has to supply text that is already valid inside a JSON string.
TEST(SwaggerDocument, InsertsTheOtherValuesUnchanged) {
  Swagger doc = configured();
  // The C++ literal holds a backslash followed by u0041, six characters in all. Had rendering
  // escaped the backslash, the parser would return those six characters instead of "A".
  doc.title = "Title with \\u0041 escape";
  doc.host = "h\\u002fst";
  const auto parsed = parseObject(doc.readDoc());
  // The JSON reader sees the escapes that were inserted as they stand.
  EXPECT_EQ(parsed.at("info").at("title"), "Title with A escape");
  EXPECT_EQ(parsed.at("host"), "h/st");
}

TEST(SwaggerDocument, MarshalsTheSchemesAsAJsonArray) {
  Swagger doc = configured();
  // Shows that marshal writes the brackets, quotes and commas itself, so the template must not put
  // quotes around this placeholder.
  doc.schemes = {"http", "https"};
  const auto parsed = parseObject(doc.readDoc());
  EXPECT_EQ(parsed.at("schemes"), boost::json::array({"http", "https"}));
}

// A template with its delimiters and the exact text expected from it. Empty delimiters select the
// default pair of double braces.
struct TemplateCase {
  std::string name;
  std::string text;
  std::string left;
  std::string right;
  std::string expected;
};

TEST(SwaggerDocument, FillsOwnTemplatesAndGivesBackOnesItCannotFillUnchanged) {
  // The function escape yields only the inside of a string, so the template supplies the quotes,
  // while marshal yields a complete JSON value with its own. A template that cannot be filled
  // comes back whole: an unknown value or function, an unclosed or empty placeholder, or a list
  // used without marshal.
  const std::vector<TemplateCase> cases = {
      {"default delimiters", R"({"t":"{{.Title}}","v":"{{ .Version }}"})", "", "",
       R"({"t":"T","v":"1.2"})"},
      {"own delimiters", R"({"t":"[[.Title]]","s":[[ marshal .Schemes ]]})", "[[", "]]",
       R"({"t":"T","s":[]})"},
      {"escape and marshal", R"({"d":"{{escape .Description}}","b":{{marshal .BasePath}}})", "", "",
       R"({"d":"a\"b","b":"/base"})"},
      {"no placeholder", R"({"plain":true})", "", "", R"({"plain":true})"},
      {"unclosed placeholder", R"({"t":"{{.Title"})", "", "", R"({"t":"{{.Title"})"},
      {"unknown value", R"({"t":"{{.Nothing}}"})", "", "", R"({"t":"{{.Nothing}}"})"},
      {"unknown function", R"({"t":"{{upper .Title}}"})", "", "", R"({"t":"{{upper .Title}}"})"},
      {"schemes without marshal", R"({"s":{{.Schemes}}})", "", "", R"({"s":{{.Schemes}}})"},
      {"empty action", R"({"t":"{{}}"})", "", "", R"({"t":"{{}}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a default record and not from SwaggerInfo, so its schemes are empty, and the
    // case with its own delimiters expects [] for them.
    Swagger doc;
    doc.title = "T";
    doc.version = "1.2";
    doc.basePath = "/base";
    doc.description = "a\"b";
    doc.swaggerTemplate = c.text;
    doc.leftDelim = c.left;
    doc.rightDelim = c.right;
    // Compared as text and not parsed, because templates returned unfilled, such as
    // {"s":{{.Schemes}}}, are not JSON.
    EXPECT_EQ(doc.readDoc(), c.expected);
  }
}

// The process-wide description is restored after each test that changes it.
class RegisteredSwagger : public ::testing::Test {
 protected:
  // GoogleTest runs this even after a fatal ASSERT in the test body, so changed values do not leak
  // into later tests.
  void TearDown() override { SwaggerInfo = saved_; }

 private:
  // Initialized when the fixture is constructed, which is before the test body runs, so it
  // captures the values from before any change.
  Swagger saved_ = SwaggerInfo;
};

TEST_F(RegisteredSwagger, ReadingByNameRendersTheCurrentValues) {
  SwaggerInfo.version = "0.0.1";
  SwaggerInfo.host = "first.example.test";
  auto first = readDoc(kInstanceName);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(parseObject(*first).at("host"), "first.example.test");

  // Changed after a first read and without registering again. The second read must show the new
  // host, so the registry may neither copy the record nor keep the rendered text.
  SwaggerInfo.host = "second.example.test";
  auto second = readDoc(kInstanceName);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(parseObject(*second).at("host"), "second.example.test");
}

TEST(SwaggerRegistry, RefusesUnknownAndTakenNames) {
  EXPECT_FALSE(readDoc("no-such-description").ok());

  // Static because the registry reads the registered record at the time of each call, as the test
  // above shows for SwaggerInfo. A local object would be gone after the test while its name stays
  // registered.
  static const Swagger other = [] {
    Swagger doc;
    doc.title = "other";
    doc.swaggerTemplate = R"({"t":"{{.Title}}"})";
    return doc;
  }();
  // registerDoc returns something that converts to true on error, so EXPECT_FALSE here means that
  // the registration succeeded, and EXPECT_TRUE below that it was refused.
  EXPECT_FALSE(registerDoc("registry-test", other));
  auto doc = readDoc("registry-test");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, R"({"t":"other"})");

  static const Swagger again;
  EXPECT_TRUE(registerDoc("registry-test", again));
  // The name of the built-in description is already taken without this test registering it.
  EXPECT_TRUE(registerDoc(kInstanceName, again));
  // The refused attempt must leave the first registration in place. The record "again" has other
  // contents, so a replacement would show in the text.
  EXPECT_EQ(*readDoc("registry-test"), R"({"t":"other"})");
}

}  // namespace
}  // namespace quorvia::docs
