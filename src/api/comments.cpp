#include <utility>

#include "api/api.hpp"
#include "api/post_payloads.hpp"

namespace quorvia::api {

// Any signed-in caller may comment on any post. The body is checked before the post is looked
// at, so a bad body on an existing post is a bad request.
boost::asio::awaitable<void> api::createCommentHandler(http::Request& r, http::Response& w) {
  CreateCommentPayload payload;
  if (util::Error err = readValidJSON(w, r, payload)) {
    badRequestError(w, r, err);
    co_return;
  }
  const store::Post* post = getPostFromContext(r);
  if (post == nullptr) {
    notFoundError(w, r, util::Error::New("post not found"));
    co_return;
  }
  const store::User* user = getUserFromContext(r);
  if (user == nullptr) {
    unauthorizedError(w, r, util::Error::New("user not found"));
    co_return;
  }

  store::Comment comment;
  comment.PostID = post->ID;
  comment.UserID = user->ID;
  comment.Content = std::move(payload.Content);
  if (util::Error err = co_await store.Comments->Create(r.context.deadline(), comment)) {
    internalServerError(w, r, err);
    co_return;
  }
  if (util::Error err = jsonResponse(w, 201, comment))
    internalServerError(w, r, err);
}

}  // namespace quorvia::api
