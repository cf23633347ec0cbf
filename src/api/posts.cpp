#include <string>
#include <utility>

#include "api/api.hpp"
#include "api/path_id.hpp"
#include "api/post_payloads.hpp"
#include "store/errors.hpp"

namespace quorvia::api {
namespace {

// The post named by the path. Only this file can name the key, so nothing else can read or
// replace the entry.
const http::ContextKey<store::Post> postKey{"post"};

}  // namespace

const store::Post* api::getPostFromContext(const http::Request& r) {
  return r.context.get(postKey);
}

// Loads the post before any guard or handler runs, so a missing post is 404 for every caller.
http::Handler api::postsContextMiddleware(http::Handler next) {
  return [this, next = std::move(next)](http::Request& r,
                                        http::Response& w) -> boost::asio::awaitable<void> {
    const util::Result<std::int64_t> id = parseID(r.pathParam("id"));
    if (!id) {
      badRequestError(w, r, id.error());
      co_return;
    }
    util::Result<store::Post> post = co_await store.Posts->GetByID(r.context.deadline(), *id);
    if (!post) {
      if (is(post.error(), store::ErrNotFound()))
        notFoundError(w, r, post.error());
      else
        internalServerError(w, r, post.error());
      co_return;
    }
    r.context.set(postKey, std::move(*post));
    co_await next(r, w);
  };
}

boost::asio::awaitable<void> api::createPostHandler(http::Request& r, http::Response& w) {
  CreatePostPayload payload;
  if (util::Error err = readValidJSON(w, r, payload)) {
    badRequestError(w, r, err);
    co_return;
  }
  const store::User* user = getUserFromContext(r);
  if (user == nullptr) {
    unauthorizedError(w, r, util::Error::New("user not found"));
    co_return;
  }

  store::Post post;
  post.UserID = user->ID;
  post.Title = std::move(payload.Title);
  post.Content = std::move(payload.Content);
  post.Tags = std::move(payload.Tags);
  if (util::Error err = co_await store.Posts->Create(r.context.deadline(), post)) {
    internalServerError(w, r, err);
    co_return;
  }
  if (util::Error err = jsonResponse(w, 201, post))
    internalServerError(w, r, err);
}

boost::asio::awaitable<void> api::getPostHandler(http::Request& r, http::Response& w) {
  const store::Post* loaded = getPostFromContext(r);
  if (loaded == nullptr) {
    notFoundError(w, r, util::Error::New("post not found"));
    co_return;
  }
  store::Post post = *loaded;
  util::Result<std::vector<store::Comment>> comments =
      co_await store.Comments->GetByPostID(r.context.deadline(), post.ID);
  if (!comments) {
    internalServerError(w, r, comments.error());
    co_return;
  }
  post.Comments = std::move(*comments);
  if (util::Error err = jsonResponse(w, 200, post))
    internalServerError(w, r, err);
}

// The version that guards the change is the one read by postsContextMiddleware in this very
// request; clients never send one.
boost::asio::awaitable<void> api::updatePostHandler(http::Request& r, http::Response& w) {
  const store::Post* loaded = getPostFromContext(r);
  if (loaded == nullptr) {
    notFoundError(w, r, util::Error::New("post not found"));
    co_return;
  }
  UpdatePostPayload payload;
  if (util::Error err = readValidJSON(w, r, payload)) {
    badRequestError(w, r, err);
    co_return;
  }

  store::Post post = *loaded;
  if (payload.Content)
    post.Content = std::move(*payload.Content);
  if (payload.Title)
    post.Title = std::move(*payload.Title);
  if (util::Error err = co_await store.Posts->Update(r.context.deadline(), post)) {
    // No row of that version: someone else changed or deleted the post after it was read.
    if (is(err, store::ErrNotFound()))
      conflictError(w, r, err);
    else
      internalServerError(w, r, err);
    co_return;
  }
  if (util::Error err = jsonResponse(w, 200, post))
    internalServerError(w, r, err);
}

boost::asio::awaitable<void> api::deletePostHandler(http::Request& r, http::Response& w) {
  const util::Result<std::int64_t> id = parseID(r.pathParam("id"));
  if (!id) {
    badRequestError(w, r, id.error());
    co_return;
  }
  if (util::Error err = co_await store.Posts->Delete(r.context.deadline(), *id)) {
    // Gone since the middleware read it.
    if (is(err, store::ErrNotFound()))
      notFoundError(w, r, err);
    else
      internalServerError(w, r, err);
    co_return;
  }
  w.writeHeader(204);
}

}  // namespace quorvia::api
