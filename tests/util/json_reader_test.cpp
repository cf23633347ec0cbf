/*
 * Checks decodeJson against small record types that describe their JSON members themselves,
 * through recordName and fields(). Tables of cases go through runCases, which decodes each body
 * into a fresh record and compares the exact error text and the resulting record. Tests that need
 * a prepared destination, a generated body or the stored-copy mode call decodeJson directly. An
 * Error is true when something went wrong, so ASSERT_FALSE on a decode means success. Besides the
 * text, a result depends on BodyEnd, which tells whether the body was cut off, and on JsonSource,
 * which sets how unknown keys and trailing text are treated.
 */
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::util {
namespace {

using Tags = std::optional<std::vector<std::string>>;

// Mixes required and optional members, a list, a bool and three integer types, so that one record
// can provoke the range and type errors of each. The initialisers matter: a default-made payload
// is what a failed or empty decode is compared with.
struct RegisterUserPayload {
  std::string username;
  std::string email;
  std::optional<std::string> title;
  Tags tags;
  bool active = false;
  std::int64_t version = 0;
  std::int32_t rank = 0;
  std::optional<std::uint32_t> limit;
  // Compares member by member, so an absent list (nullopt) and an empty list count as different.
  bool operator==(const RegisterUserPayload&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it to print a payload when a
  // comparison fails; otherwise it would fall back to a dump of the object's bytes.
  friend void PrintTo(const RegisterUserPayload& p, std::ostream* os) {
    *os << "{username=" << testing::PrintToString(p.username)
        << " email=" << testing::PrintToString(p.email)
        << " title=" << testing::PrintToString(p.title)
        << " tags=" << testing::PrintToString(p.tags) << " active=" << p.active
        << " version=" << p.version << " rank=" << p.rank
        << " limit=" << testing::PrintToString(p.limit) << "}";
  }
  // Stands in error texts, as in "field RegisterUserPayload.email" or "value of type
  // RegisterUserPayload". Changing it changes the messages expected below.
  static constexpr std::string_view recordName = "RegisterUserPayload";
  static constexpr auto fields() {
    using P = RegisterUserPayload;
    // The second argument is the JSON key. Input may spell it in another letter case, but a type
    // error repeats the spelling given here: a bad "EMAIL" is reported as email.
    return std::tuple{field("Username", "username", &P::username),
                      field("Email", "email", &P::email),
                      field("Title", "title", &P::title),
                      field("Tags", "tags", &P::tags),
                      field("Active", "active", &P::active),
                      field("Version", "version", &P::version),
                      field("Rank", "rank", &P::rank),
                      field("Limit", "limit", &P::limit)};
  }
};

// The innermost record, reached through Post, Author and Role, so that error paths several keys
// deep can be checked.
struct Role {
  std::int64_t id = 0;
  std::int64_t level = 0;
  bool operator==(const Role&) const = default;
  static constexpr std::string_view recordName = "Role";
  static constexpr auto fields() {
    return std::tuple{field("ID", "id", &Role::id), field("Level", "level", &Role::level)};
  }
};

struct Author {
  std::int64_t id = 0;
  std::string username;
  Role role;
  bool operator==(const Author&) const = default;
  static constexpr std::string_view recordName = "Author";
  static constexpr auto fields() {
    return std::tuple{field("ID", "id", &Author::id),
                      field("Username", "username", &Author::username),
                      field("Role", "role", &Author::role)};
  }
};

struct Note {
  std::int64_t id = 0;
  std::string content;
  bool operator==(const Note&) const = default;
  static constexpr std::string_view recordName = "Note";
  static constexpr auto fields() {
    return std::tuple{field("ID", "id", &Note::id), field("Content", "content", &Note::content)};
  }
};

struct Post {
  std::string title;
  std::vector<std::string> tags;
  // Optional, unlike tags, so that null or a missing key (nullopt) can be told from an empty list.
  std::optional<std::vector<Note>> notes;
  Author user;
  bool operator==(const Post&) const = default;
  static constexpr std::string_view recordName = "Post";
  static constexpr auto fields() {
    return std::tuple{field("Title", "title", &Post::title), field("Tags", "tags", &Post::tags),
                      field("Notes", "notes", &Post::notes), field("User", "user", &Post::user)};
  }
};

// Puts the members of a Post beside comment_count in one JSON object, without a "post" key around
// them.
struct PostWithCount {
  Post post;
  std::int64_t commentCount = 0;
  bool operator==(const PostWithCount&) const = default;
  static constexpr std::string_view recordName = "PostWithCount";
  static constexpr auto fields() {
    // embed takes no key, since the post's members are looked up in the outer object. A type error
    // in one of them names the outer record: PostWithCount.title, not Post.title.
    return std::tuple{embed(&PostWithCount::post),
                      field("CommentCount", "comment_count", &PostWithCount::commentCount)};
  }
};

// One row of a runCases table. The order of the members counts, as rows are filled by position: a
// row that sets end must first give expected, if only as {}.
template <class T>
struct Case {
  std::string name;
  std::string body;
  std::string error;  // empty when decoding succeeds
  // Compared only when error is empty; a failing row is checked against a default-made T instead.
  T expected{};
  BodyEnd end = BodyEnd::complete;
};

// Decodes each row's body with its own BodyEnd and checks error and destination together.
// SCOPED_TRACE adds the row's name to a failure, which would otherwise point at the same lines for
// the whole table.
template <class T>
void runCases(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so nothing decoded by one row can reach the next.
    T decoded;
    const Error error = decodeJson(c.body, c.end, decoded);
    EXPECT_EQ(error.text(), c.error);
    // The text and the truth value of the error are checked separately. The destination began as a
    // default-made T, so anything stored before the error was met would show here.
    if (!c.error.empty()) {
      EXPECT_TRUE(error);
      EXPECT_EQ(decoded, T{}) << "a failed decode must leave the destination as it was";
    } else {
      EXPECT_EQ(decoded, c.expected);
    }
  }
}

// A payload with the username set and the rest at its defaults, the expected value of many rows.
RegisterUserPayload user(std::string username) {
  RegisterUserPayload payload;
  payload.username = std::move(username);
  return payload;
}

// Takes the optional list itself, so a row can expect an empty list as well as a filled one.
RegisterUserPayload withTags(Tags tags) {
  RegisterUserPayload payload;
  payload.tags = std::move(tags);
  return payload;
}

// "EOF" means that no value had begun, as with an empty body or white space; "unexpected EOF"
// means that the text ended inside a value.
TEST(JsonReaderTest, ReportsBodiesWithoutACompleteValue) {
  const std::string tooLarge = "http: request body too large";
  // With BodyEnd::truncated, either kind of early end becomes the too-large error. That holds for
  // a top-level 12 too, since more digits could have followed the cut. An object closed before the
  // cut is complete, so it decodes and the remains of a second one do not matter.
  runCases<RegisterUserPayload>({
      {"empty body", "", "EOF"},
      {"white space only", " \t\r\n ", "EOF"},
      {"open object", "{", "unexpected EOF"},
      {"inside a string", R"({"username":"ab)", "unexpected EOF"},
      {"after a key", R"(  {"username")", "unexpected EOF"},
      {"inside an escape", R"({"username":"\u00)", "unexpected EOF"},
      {"inside a literal", R"({"active":tr)", "unexpected EOF"},
      {"after a minus sign", R"({"version":-)", "unexpected EOF"},
      {"after a decimal point", R"({"version":1.)", "unexpected EOF"},
      {"after a comma", R"({"tags":["a",)", "unexpected EOF"},
      {"cut off inside the value", R"({"username":"ab)", tooLarge, {}, BodyEnd::truncated},
      {"cut off inside a number", R"({"version":12)", tooLarge, {}, BodyEnd::truncated},
      {"cut off before any value", "   ", tooLarge, {}, BodyEnd::truncated},
      {"cut off after a top-level number", "12", tooLarge, {}, BodyEnd::truncated},
      {"cut off after a complete object", R"({"username":"ab"} {"x)", "", user("ab"),
       BodyEnd::truncated},
  });
}

TEST(JsonReaderTest, RefusesALongBodyCutOffAtTheReadLimit) {
  constexpr std::size_t kReadLimit = 1'048'578;
  std::string body = R"({"username":")";
  // Pads the body to exactly kReadLimit bytes. The opening {"username":" takes 13 of them, so the
  // unfinished text holds kReadLimit - 13 letters, the size checked at the end.
  body.resize(kReadLimit, 'a');
  RegisterUserPayload payload;
  // The same bytes fail in two ways, and BodyEnd alone decides which error is given.
  EXPECT_EQ(decodeJson(body, BodyEnd::truncated, payload).text(), "http: request body too large");
  EXPECT_EQ(decodeJson(body, BodyEnd::complete, payload).text(), "unexpected EOF");
  body += R"("})";
  // Closing the text and the object makes the same long body valid, which shows that its length
  // alone was no reason for refusal.
  ASSERT_FALSE(decodeJson(body, BodyEnd::complete, payload));
  EXPECT_EQ(payload.username.size(), kReadLimit - 13);
}

TEST(JsonReaderTest, NamesTheOffendingCharacterOfASyntaxError) {
  // The character named is the first one that cannot continue the text. In 01 the zero is already
  // a whole number, so the 1 is reported as following the key:value pair. The last two rows show
  // that a syntax error wins over an unknown key or a type error found earlier, so such an error
  // can be returned only after the rest of the value has been parsed.
  runCases<RegisterUserPayload>({
      {"bad first byte", "x", "invalid character 'x' looking for beginning of value"},
      {"non-ASCII first byte", "\xFF",
       R"(invalid character '\xff' looking for beginning of value)"},
      {"missing colon", R"({"username" "a"})", R"(invalid character '"' after object key)"},
      {"missing comma", R"({"username":"a" "email":"b"})",
       R"(invalid character '"' after object key:value pair)"},
      {"unquoted key", "{username:1}",
       "invalid character 'u' looking for beginning of object key string"},
      {"trailing comma in object", R"({"username":"a",})",
       "invalid character '}' looking for beginning of object key string"},
      {"trailing comma in array", R"({"tags":["a",]})",
       "invalid character ']' looking for beginning of value"},
      {"missing comma in array", R"({"tags":["a" "b"]})",
       R"(invalid character '"' after array element)"},
      {"bad literal", R"({"active":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {"bad escape", R"({"username":"\q"})", "invalid character 'q' in string escape code"},
      {"bad unicode escape", R"({"username":"\u12g4"})",
       R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"raw new line in string", "{\"username\":\"a\nb\"}",
       R"(invalid character '\n' in string literal)"},
      {"leading zero", R"({"version":01})", "invalid character '1' after object key:value pair"},
      {"bare minus", R"({"version":-})", "invalid character '}' in numeric literal"},
      {"empty fraction", R"({"version":1.e5})",
       "invalid character 'e' after decimal point in numeric literal"},
      {"empty exponent", R"({"version":1e+})",
       "invalid character '}' in exponent of numeric literal"},
      {"syntax error after an unknown key", R"({"bogus":1,"username":x})",
       "invalid character 'x' looking for beginning of value"},
      {"syntax error after a type error", R"({"username":1,"email":"a",})",
       "invalid character '}' looking for beginning of object key string"},
  });
}

TEST(JsonReaderTest, RefusesUndeclaredKeys) {
  runCases<RegisterUserPayload>({
      {"unknown key", R"({"username":"a","nickname":"b"})", R"(json: unknown field "nickname")"},
      {"quote in key", R"({"a\"b":1})", R"(json: unknown field "a\"b")"},
      {"control character in key", R"({"\u0001\n":1})", R"(json: unknown field "\x01\n")"},
      {"non-printable key", R"({"\u00a0":1})", R"(json: unknown field "\u00a0")"},
      {"printable non-ASCII key", "{\"caf\xC3\xA9\":1}", "json: unknown field \"caf\xC3\xA9\""},
      {"first error in document order", R"({"nickname":1,"username":2})",
       R"(json: unknown field "nickname")"},
  });
}

TEST(JsonReaderTest, AssignsMembersByKey) {
  RegisterUserPayload full;
  full.username = "ann";
  full.email = "a@b.c";
  // Present but empty, which must not turn into nullopt.
  full.title = "";
  full.tags = std::vector<std::string>{"x", "y"};
  full.active = true;
  // The lowest int64, written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal before the minus is applied. The two lines below hold the highest int32 and
  // uint32.
  full.version = -9223372036854775807 - 1;
  full.rank = 2147483647;
  full.limit = 4294967295U;
  RegisterUserPayload titled;
  titled.title = "t";
  // Repeated keys are applied in document order, whatever their letter case: the last value stays,
  // and a null empties an optional that was filled before. Inside a list of texts a null counts as
  // an empty text. Decoding stops after the first complete value, so what follows it is not even
  // checked for syntax.
  runCases<RegisterUserPayload>({
      {"every member",
       R"({"username":"ann","email":"a@b.c","title":"","tags":["x","y"],"active":true,)"
       R"("version":-9223372036854775808,"rank":2147483647,"limit":4294967295})",
       "", full},
      {"empty object", "{}", "", {}},
      {"white space everywhere", " \n{ \"username\" :\t\"ann\" , \"tags\" : [ ] } ", "",
       [] {
         RegisterUserPayload p = user("ann");
         // The key was there with [], so an empty list is expected, not nullopt.
         p.tags = std::vector<std::string>{};
         return p;
       }()},
      {"key in capitals", R"({"USERNAME":"ann"})", "", user("ann")},
      {"key in mixed case", R"({"UserName":"ann"})", "", user("ann")},
      {"the Kelvin sign folds like k", "{\"ran\xE2\x84\xAA\":5}", "",
       [] {
         RegisterUserPayload p;
         // The last letter of the key is U+212A, the bytes E2 84 AA. Matching must fold beyond
         // ASCII for it to reach rank.
         p.rank = 5;
         return p;
       }()},
      {"nulls leave members empty",
       R"({"username":null,"title":null,"tags":null,"active":null,"limit":null})",
       "",
       {}},
      {"last repeat wins", R"({"username":"a","username":"b"})", "", user("b")},
      {"a repeat in other case also counts", R"({"username":"a","Username":"b"})", "", user("b")},
      {"a null repeat empties an optional", R"({"title":"t","title":null})", "", {}},
      {"a later value fills it again", R"({"title":null,"title":"t"})", "", titled},
      {"an empty list after a full one", R"({"tags":["a"],"tags":[]})", "",
       withTags(std::vector<std::string>{})},
      {"a null list element is an empty text", R"({"tags":["a",null]})", "",
       withTags(std::vector<std::string>{"a", ""})},
      {"trailing text ignored", R"({} and then some)", "", {}},
      {"second value ignored", R"({"username":"a"}{"username":"b"})", "", user("a")},
      {"top-level null", "null", "", {}},
  });
}

TEST(JsonReaderTest, NamesTheFieldAndTypeOfAMismatch) {
  const std::string prefix = "json: cannot unmarshal ";
  // An optional member is reported by the type inside it, so title is a string. A wrong value for
  // the list names []string, a wrong element string, both under the key tags. The number itself is
  // quoted when an integer member cannot take it, but not when the member is a text. 1e3 is
  // refused for an integer although it equals 1000. Of several errors the first in the document is
  // given.
  runCases<RegisterUserPayload>({
      {"number for text", R"({"username":5})",
       prefix + "number into field RegisterUserPayload.username of type string"},
      {"matched in other case, named by its key", R"({"EMAIL":true})",
       prefix + "bool into field RegisterUserPayload.email of type string"},
      {"object for optional text", R"({"title":{}})",
       prefix + "object into field RegisterUserPayload.title of type string"},
      {"text for list", R"({"tags":"a"})",
       prefix + "string into field RegisterUserPayload.tags of type []string"},
      {"number in list", R"({"tags":["a",1]})",
       prefix + "number into field RegisterUserPayload.tags of type string"},
      {"text for bool", R"({"active":"yes"})",
       prefix + "string into field RegisterUserPayload.active of type bool"},
      {"text for integer", R"({"version":"1"})",
       prefix + "string into field RegisterUserPayload.version of type int64"},
      {"fraction for integer", R"({"version":1.5})",
       prefix + "number 1.5 into field RegisterUserPayload.version of type int64"},
      {"exponent for integer", R"({"version":1e3})",
       prefix + "number 1e3 into field RegisterUserPayload.version of type int64"},
      {"beyond int64", R"({"version":9223372036854775808})",
       prefix + "number 9223372036854775808 into field RegisterUserPayload.version of type int64"},
      {"beyond int32", R"({"rank":2147483648})",
       prefix + "number 2147483648 into field RegisterUserPayload.rank of type int32"},
      {"negative for unsigned", R"({"limit":-1})",
       prefix + "number -1 into field RegisterUserPayload.limit of type uint32"},
      {"deep array for text", R"({"username":[[[{"a":[1]}]]]})",
       prefix + "array into field RegisterUserPayload.username of type string"},
      {"first error wins over a later unknown key", R"({"username":5,"bogus":1})",
       prefix + "number into field RegisterUserPayload.username of type string"},
      {"first of two type errors", R"({"rank":"x","username":5})",
       prefix + "string into field RegisterUserPayload.rank of type int32"},
      {"top-level array", "[]", prefix + "array into value of type RegisterUserPayload"},
      {"top-level text", R"("a")", prefix + "string into value of type RegisterUserPayload"},
      {"top-level number", "5", prefix + "number into value of type RegisterUserPayload"},
      {"top-level bool", "true", prefix + "bool into value of type RegisterUserPayload"},
  });
}

TEST(JsonReaderTest, LeavesTheDestinationUnchangedOnError) {
  RegisterUserPayload payload = user("kept");
  // The username is valid and comes before the bad rank, so this fails if members are stored in
  // the destination as they are read. EXPECT_TRUE asks for an error here.
  EXPECT_TRUE(decodeJson(R"({"username":"new","rank":"x"})", BodyEnd::complete, payload));
  EXPECT_EQ(payload, user("kept"));
}

TEST(JsonReaderTest, ReplacesInvalidUtf8AndLoneSurrogates) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  runCases<RegisterUserPayload>({
      {"invalid byte",
       "{\"username\":\"a\xFF"
       "b\"}",
       "", user("a" + fffd + "b")},
      {"cut sequence", "{\"username\":\"\xE2\x82\"}", "", user(fffd + fffd)},
      {"encoded surrogate", "{\"username\":\"\xED\xA0\x80\"}", "", user(fffd + fffd + fffd)},
      {"lone high surrogate", R"({"username":"\ud800x"})", "", user(fffd + "x")},
      {"lone low surrogate", R"({"username":"\udc00"})", "", user(fffd)},
      {"reversed pair", R"({"username":"\udc00\ud800"})", "", user(fffd + fffd)},
      {"high surrogate before a plain escape", R"({"username":"\ud800\u0041"})", "",
       user(fffd + "A")},
      {"surrogate pair", R"({"username":"\ud83d\ude00"})", "", user("\xF0\x9F\x98\x80")},
      {"escapes", R"({"username":"\"\\\/\b\f\n\r\t\u00e9\u0000"})", "",
       user(std::string("\"\\/\b\f\n\r\t\xC3\xA9\0", 11))},
      {"valid multi-byte text", "{\"username\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}", "",
       user("caf\xC3\xA9 \xF0\x9F\x98\x80")},
      {"invalid byte in key", "{\"user\xFFname\":1}",
       "json: unknown field \"user" + fffd + "name\""},
  });
}

TEST(JsonReaderTest, DecodesNestedAndEmbeddedRecords) {
  PostWithCount full;
  full.post.title = "t";
  full.post.tags = {"a"};
  // The second note comes from {} in the list, which still adds an element, with default members.
  full.post.notes = std::vector<Note>{{1, "n1"}, {}};
  full.post.user = {7, "ann", {3, 2}};
  full.commentCount = 4;
  PostWithCount merged;
  // The second "user" object sets the username and leaves the id 7 from the first, so a repeated
  // record is merged where a repeated text is replaced.
  merged.post.user = {7, "bob", {0, 0}};
  const std::string prefix = "json: cannot unmarshal ";
  // For a nested record the error names the record that holds the member, then the whole path of
  // keys: Role.user.role.level. List positions are left out, so the second note's content is
  // Note.notes.content. If the element itself has the wrong type, the error names the list's
  // holder and the element's type: PostWithCount.notes of type Note.
  runCases<PostWithCount>({
      {"everything",
       R"({"title":"t","tags":["a"],"notes":[{"id":1,"content":"n1"},{}],)"
       R"("user":{"id":7,"username":"ann","role":{"id":3,"level":2}},"comment_count":4})",
       "", full},
      {"an empty list of records", R"({"notes":[]})", "",
       [] {
         PostWithCount p;
         p.post.notes = std::vector<Note>{};
         return p;
       }()},
      {"a repeated nested object merges", R"({"user":{"id":7},"user":{"username":"bob"}})", "",
       merged},
      {"null nested object", R"({"user":null,"notes":null})", "", {}},
      {"mismatch in an embedded record's member", R"({"title":5})",
       prefix + "number into field PostWithCount.title of type string"},
      {"mismatch deep inside", R"({"user":{"role":{"level":"x"}}})",
       prefix + "string into field Role.user.role.level of type int64"},
      {"mismatch in a list of records", R"({"notes":[{"id":1},{"content":2}]})",
       prefix + "number into field Note.notes.content of type string"},
      {"array for a record", R"({"user":[]})",
       prefix + "array into field PostWithCount.user of type Author"},
      {"number in a list of records", R"({"notes":[1]})",
       prefix + "number into field PostWithCount.notes of type Note"},
      {"unknown key inside a nested record", R"({"user":{"role":{"name":"x"}}})",
       R"(json: unknown field "name")"},
      {"embedded keys in other case", R"({"TITLE":"t","Comment_Count":4})", "",
       [] {
         PostWithCount p;
         p.post.title = "t";
         p.commentCount = 4;
         return p;
       }()},
  });
}

// Texts that Boost.JSON's parser refuses or reports in its own way, although the JSON grammar
// allows them or the reader has always named them so.
TEST(JsonReaderTest, ReadsWhatTheParserAloneWouldRefuse) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string prefix = "json: cannot unmarshal ";
  RegisterUserPayload keyed;
  keyed.rank = 3;
  runCases<RegisterUserPayload>({
      {"lone surrogate in an unknown key", R"({"a\udc00":1})",
       "json: unknown field \"a" + fffd + "\""},
      {"lone surrogate among valid pairs", R"({"username":"\ud83d\ude00\ud800\ud83d\ude00"})", "",
       user("\xF0\x9F\x98\x80" + fffd + "\xF0\x9F\x98\x80")},
      {"escaped backslash before u is no escape", R"({"username":"\\ud800"})", "", user("\\ud800")},
      {"surrogate after a long exponent", R"({"rank":3,"username":"\ud800","rank":1e0000000003})",
       prefix + "number 1e0000000003 into field RegisterUserPayload.rank of type int32"},
      {"exponent beyond the int range for an integer", R"({"version":1e99999999999})",
       prefix + "number 1e99999999999 into field RegisterUserPayload.version of type int64"},
      {"exponent beyond the int range for a text", R"({"username":-1E+99999999999})",
       prefix + "number into field RegisterUserPayload.username of type string"},
      {"exponent beyond the int range in an unknown key's value", R"({"rank":3,"x":1e99999999999})",
       R"(json: unknown field "x")"},
      {"an exponent-like text is kept", R"({"rank":3,"username":"1e99999999999"})", "",
       [] {
         // Digits and an e inside a quoted text are no number, so they must come through
         // unchanged.
         RegisterUserPayload p = user("1e99999999999");
         p.rank = 3;
         return p;
       }()},
      {"bad hex digit after a high surrogate", R"({"username":"\ud3d\u0"})",
       R"(invalid character '\\' in \u hexadecimal character escape)"},
      {"bad hex digit right after the u", "{\"username\":\"\\u\td83d\"}",
       R"(invalid character '\t' in \u hexadecimal character escape)"},
      {"bad letter in the middle of a literal", R"({"active":fals})",
       "invalid character '}' in literal false (expecting 'e')"},
      {"bad second letter of a literal", R"(nf)",
       "invalid character 'f' in literal null (expecting 'u')"},
      {"a whole literal followed by letters", R"({"active":truex})",
       "invalid character 'x' after object key:value pair"},
      {"a number followed by a bad byte", "{\"rank\":1\x01}",
       R"(invalid character '\x01' after object key:value pair)"},
      {"key matched after a skipped deep value", R"({"bogus":[[{"a":[1,{"b":2}]}]],"rank":3})",
       R"(json: unknown field "bogus")"},
  });
}

TEST(JsonReaderTest, ReadsLongTextsWithEscapes) {
  // Long enough that the parser hands a text over in pieces.
  std::string expected;
  std::string escaped;
  for (int i = 0; i < 5000; ++i) {
    // Each round adds 5 decoded bytes here and 11 escaped ones below, so after 5000 rounds 55,000
    // bytes of JSON must decode to 25,000.
    expected += "a\"\xC3\xA9\n";
    escaped += R"(a\"\u00e9\n)";
  }
  RegisterUserPayload payload;
  // The raw \xFF follows the last escape of the second text, so replacing invalid bytes is checked
  // at the end of a long value as well.
  ASSERT_FALSE(decodeJson(R"({"username":")" + escaped + R"(","email":")" + escaped + "\xFF\"}",
                          BodyEnd::complete, payload));
  EXPECT_EQ(payload.username, expected);
  EXPECT_EQ(payload.email, expected + "\xEF\xBF\xBD");

  // The error repeats the first 256 bytes of a long key, then "...".
  const std::string key = std::string(20000, 'k');
  EXPECT_EQ(decodeJson(R"({"\u0041)" + key + R"(":1})", BodyEnd::complete, payload).text(),
            "json: unknown field \"A" + key.substr(0, 255) + "...\"");
}

// JsonSource::storedCopy turns two rules of request bodies round: unknown keys are skipped, and
// text after the value is an error, though white space may follow. Type errors are reported as
// before.
TEST(JsonReaderTest, StoredCopiesSkipUnknownKeysAndRefuseTrailingText) {
  struct StoredCase {
    std::string name;
    std::string text;
    std::string error;
    Author expected{};
  };
  // In the first row the skipped keys hold an object and a null, one of them inside role, and the
  // known members on both sides of them must still arrive.
  const StoredCase cases[] = {
      {"unknown keys at every depth",
       R"({"id":7,"extra":{"a":[1]},"role":{"level":2,"x":null}})",
       "",
       {7, "", {0, 2}}},
      {"white space after the value", "{\"id\":7}\n \t", "", {7, "", {}}},
      {"text after the value", R"({"id":7} {"id":8})",
       R"(invalid character '{' after top-level value)"},
      {"a number after the value", "{\"id\":7}\n5", "invalid character '5' after top-level value"},
      {"a type error still counts", R"({"id":"7","extra":1})",
       "json: cannot unmarshal string into field Author.id of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Author author;
    const Error error = decodeJson(c.text, BodyEnd::complete, author, JsonSource::storedCopy);
    EXPECT_EQ(error.text(), c.error);
    // In the rows with trailing text the id 7 was read correctly before the error, and still must
    // not show in author.
    EXPECT_EQ(author, c.error.empty() ? c.expected : Author{});
  }
}

TEST(JsonReaderTest, SurvivesDeepNesting) {
  // Builds a body exactly depth levels deep: the object is one, and depth - 1 arrays lie inside
  // it. For depth 3 that is {"bogus":[[]]}.
  const auto nested = [](std::size_t depth) {
    return R"({"bogus":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  RegisterUserPayload payload;
  // The outer object counts as one level.
  EXPECT_EQ(decodeJson(nested(json_detail::kMaxDepth), BodyEnd::complete, payload).text(),
            R"(json: unknown field "bogus")");
  // One level more than the call above, which still got as far as the unknown-key error, so the
  // two together fix the limit exactly.
  EXPECT_EQ(decodeJson(nested(json_detail::kMaxDepth + 1), BodyEnd::complete, payload).text(),
            "invalid character '[' exceeded max depth");
  // None of these brackets is closed, yet the depth is reported and not an unexpected EOF: parsing
  // ends at the bracket that goes too deep.
  EXPECT_EQ(decodeJson(std::string(100000, '['), BodyEnd::complete, payload).text(),
            "invalid character '[' exceeded max depth");
  // The same with objects, each the value of the unknown key "a" in the one around it. The depth
  // limit must hold inside values that are being skipped, and its error wins over the unknown key
  // met first.
  std::string objects;
  for (int i = 0; i < 100000; ++i)
    objects += R"({"a":)";
  EXPECT_EQ(decodeJson(objects, BodyEnd::complete, payload).text(),
            "invalid character '{' exceeded max depth");
}

}  // namespace
}  // namespace quorvia::util
