#include <utility>

#include "api/api.hpp"
#include "api/post_payloads.hpp"

namespace quorvia::api {

// Any signed-in caller may comment on any post. The body is checked before the post is looked
// at, so a bad body on an existing post is a bad request.
boost::asio::awaitable<void> api::createCommentHandler(http::Request& r, http::Response& w) {
  CreateCommentPayload payload;
  if (util::Error err = readValidJSON(w, r, payload))
    co_return badRequestError(w, r, err);
  const store::Post* post = getPostFromContext(r);
  if (post == nullptr)
    co_return notFoundError(w, r, util::Error::New("post not found"));
  const store::User* user = requireCaller(w, r);
  if (user == nullptr)
    co_return;

  store::Comment comment;
  comment.PostID = post->ID;
  comment.UserID = user->ID;
  comment.Content = std::move(payload.Content);
  if (util::Error err = co_await store.Comments->Create(r.context.deadline(), comment))
    co_return internalServerError(w, r, err);
  respond(w, r, 201, comment);
}

}  // namespace quorvia::api
