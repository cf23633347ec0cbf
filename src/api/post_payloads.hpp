#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/record.hpp"

// The request bodies of the post and comment routes. Record and field names are what validation
// messages show.

namespace quorvia::api {

// POST /v1/posts. Tags are stored exactly as sent; without the key the post has no tag list.
struct CreatePostPayload {
  std::string Title;
  std::string Content;
  std::optional<std::vector<std::string>> Tags;

  static constexpr std::string_view recordName = "CreatePostPayload";
  static constexpr auto fields() {
    return std::tuple{
        util::field("Title", "title", &CreatePostPayload::Title, "required,max=100"),
        util::field("Content", "content", &CreatePostPayload::Content, "required,max=1000"),
        util::field("Tags", "tags", &CreatePostPayload::Tags)};
  }
};

// PATCH /v1/posts/{id}. An absent or null key leaves the field as it is; a present one, the
// empty text included, replaces it.
struct UpdatePostPayload {
  std::optional<std::string> Title;
  std::optional<std::string> Content;

  static constexpr std::string_view recordName = "UpdatePostPayload";
  static constexpr auto fields() {
    return std::tuple{util::field("Title", "title", &UpdatePostPayload::Title, "max=100"),
                      util::field("Content", "content", &UpdatePostPayload::Content, "max=1000")};
  }
};

// POST /v1/posts/{id}/comments.
struct CreateCommentPayload {
  std::string Content;

  static constexpr std::string_view recordName = "CreateCommentPayload";
  static constexpr auto fields() {
    return std::tuple{
        util::field("Content", "content", &CreateCommentPayload::Content, "required,max=1000")};
  }
};

}  // namespace quorvia::api
