// The reply of a post read, written as the handler writes it: the envelope, the post and its
// comments with their authors, into a body whose memory is kept from request to request.

#include <benchmark/benchmark.h>

#include <string>

#include "api/json.hpp"
#include "store/records.hpp"
#include "util/base64.hpp"
#include "util/json_string.hpp"

namespace {

using quorvia::store::Comment;
using quorvia::store::Post;

// A post as the benchmark's data set holds them: a paragraph, two tags, three comments.
Post benchPost() {
  Post post;
  post.ID = 17;
  post.Title = "Post 17";
  for (int i = 0; i < 8; ++i)
    post.Content += "Lorem ipsum dolor sit amet. ";
  post.UserID = 18;
  post.Tags = std::vector<std::string>{"bench", "tag17"};
  post.CreatedAt = post.UpdatedAt = "2027-01-02T15:47:16.072116Z";
  post.Comments.emplace();
  for (int i = 0; i < 3; ++i) {
    Comment comment;
    comment.ID = 16 + 100000 * i;
    comment.PostID = 17;
    comment.UserID = 113;
    comment.Content =
        "Comment number " + std::to_string(comment.ID) + " on this post, with a few words more.";
    comment.CreatedAt = "2027-01-02T15:47:17.431823Z";
    comment.User.ID = 113;
    comment.User.Username = "bench113";
    post.Comments->push_back(comment);
  }
  return post;
}

void BM_WritePostReply(benchmark::State& state) {
  const Post post = benchPost();
  std::string body;
  for (auto _ : state) {
    body.clear();
    quorvia::util::appendJson(body, quorvia::api::DataEnvelope<Post>{&post});
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_WritePostReply);

// Text with nothing to escape, as most texts of a reply are.
void BM_EscapePlainText(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 16; ++i)
    text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  std::string out;
  for (auto _ : state) {
    out.clear();
    quorvia::util::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapePlainText);

// The claims segment of an access token.
void BM_Base64UrlDecodeClaims(benchmark::State& state) {
  const std::string segment = quorvia::util::base64UrlEncode(
      R"({"aud":"quorviaapi","exp":1798991255,"iat":1798904855,"iss":"quorviaapi",)"
      R"("nbf":1798904855,"sub":1})");
  for (auto _ : state) {
    auto bytes = quorvia::util::base64UrlDecode(segment);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment.size()));
}
BENCHMARK(BM_Base64UrlDecodeClaims);

}  // namespace
