// The JSON paths of every request: the reply writer's HTML-safe escaping, and the request body
// reader on each kind of body the server reads, beside a plain Boost.JSON parse into a
// json::value (what a reader that built the value first would pay before mapping a member).

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <string>

#include "api/auth_payloads.hpp"
#include "api/post_payloads.hpp"
#include "util/json_reader.hpp"
#include "util/json_string.hpp"

namespace {

using quorvia::api::CreatePostPayload;

// A post body as the front end sends it: a title, a paragraph or two and a few tags.
std::string createPostBody() {
  std::string content;
  for (int i = 0; i < 8; ++i)
    content += "Notes on the engine, part " + std::to_string(i) + ": the mill & the store. ";
  return R"({"title":"Notes on the Analytical Engine","content":")" + content +
         R"(","tags":["math","history","engines"]})";
}

// Reply text with the characters that the writer must escape: markup, an ampersand, a line
// separator and non-ASCII letters.
std::string replyText() {
  std::string text;
  for (int i = 0; i < 16; ++i)
    text += "<b>Ada</b> & Charles \xe2\x80\xa8 wrote \"notes\" on Babbage's engine, caf\xc3\xa9. ";
  return text;
}

void BM_EscapeReplyText(benchmark::State& state) {
  const std::string text = replyText();
  std::string out;
  for (auto _ : state) {
    out.clear();
    quorvia::util::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapeReplyText);

// The request bodies this server reads most, as clients send them.
std::string registerBody() {
  return R"({"first_name":"Ada","last_name":"Lovelace","username":"ada.lovelace",)"
         R"("email":"ada@example.com","password":"Engine#1843"})";
}
std::string tokenBody() {
  return R"({"email":"ada@example.com","password":"Engine#1843"})";
}
std::string updatePostBody() {
  return R"({"title":"Notes on the Analytical Engine, revised","content":"The mill and the store."})";
}
std::string commentBody() {
  return R"({"content":"A fine summary; the part on the store could say more about the cards."})";
}

template <class Payload>
void decodeBody(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    Payload payload;
    auto err = quorvia::util::decodeJson(body, quorvia::util::BodyEnd::complete, payload);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_DecodeRegister(benchmark::State& state) {
  decodeBody<quorvia::api::RegisterUserPayload>(state, registerBody());
}
BENCHMARK(BM_DecodeRegister);

void BM_DecodeToken(benchmark::State& state) {
  decodeBody<quorvia::api::CredentialsPayload>(state, tokenBody());
}
BENCHMARK(BM_DecodeToken);

void BM_DecodeCreatePost(benchmark::State& state) {
  decodeBody<CreatePostPayload>(state, createPostBody());
}
BENCHMARK(BM_DecodeCreatePost);

void BM_DecodeUpdatePost(benchmark::State& state) {
  decodeBody<quorvia::api::UpdatePostPayload>(state, updatePostBody());
}
BENCHMARK(BM_DecodeUpdatePost);

void BM_DecodeComment(benchmark::State& state) {
  decodeBody<quorvia::api::CreateCommentPayload>(state, commentBody());
}
BENCHMARK(BM_DecodeComment);

// A plain Boost.JSON parse into a json::value: what a decoder that built the value first and then
// mapped it would pay before mapping a single member.
void BM_BoostJsonParseCreatePost(benchmark::State& state) {
  const std::string body = createPostBody();
  for (auto _ : state) {
    boost::system::error_code ec;
    auto value = boost::json::parse(body, ec);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoostJsonParseCreatePost);

void BM_BoostJsonParseRegister(benchmark::State& state) {
  const std::string body = registerBody();
  for (auto _ : state) {
    boost::system::error_code ec;
    auto value = boost::json::parse(body, ec);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoostJsonParseRegister);

}  // namespace
