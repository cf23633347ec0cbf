#include <string>
#include <string_view>
#include <utility>

#include "api/api.hpp"
#include "api/authorization.hpp"
#include "api/list_reply.hpp"
#include "api/path_id.hpp"
#include "api/post_payloads.hpp"
#include "store/errors.hpp"
#include "store/query_timeout.hpp"

namespace quorvia::api {
namespace {

// The post named by the path. Only this file can name the key, so nothing else can read or
// replace the entry.
const http::ContextKey<store::Post> kPostKey{"post"};
// Why the read of the post together with its caller found no post.
const http::ContextKey<util::Error> kPostReadErrorKey{"post read error"};

// The path segment below /posts that the router gives /posts/{id} as its "id": the first one,
// when it is not empty (empty: the request is for /posts itself).
std::string_view postSegment(const http::Request& r) {
  const std::string_view path = r.path();
  if (r.routeOffset >= path.size())
    return {};
  const std::string_view below = path.substr(r.routeOffset + 1);  // after the slash
  return below.substr(0, below.find('/'));
}

}  // namespace

const store::Post* api::getPostFromContext(const http::Request& r) {
  return r.context.get(kPostKey);
}

// Loads the post before any guard or handler runs, so a missing post is 404 for every caller.
http::Handler api::postsContextMiddleware(http::Handler next) {
  return [this, next = std::move(next)](http::Request& r,
                                        http::Response& w) -> boost::asio::awaitable<void> {
    const util::Result<std::int64_t> id = parseID(r.pathParam("id"));
    if (!id)
      co_return badRequestError(w, r, id.error());
    // Read together with the caller by postsTokenMiddleware.
    if (r.context.get(kPostKey) != nullptr) {
      co_await next(r, w);
      co_return;
    }
    if (const util::Error* error = r.context.get(kPostReadErrorKey))
      co_return answerStoreError(w, r, *error);
    // A read of the post answers it with its comments, so they come in the same statement: one
    // round trip instead of two. The other methods need the row alone. (No conditional
    // expression around the awaitables: GCC 12 destroys the chosen one twice in a coroutine.)
    boost::asio::awaitable<util::Result<store::Post>> read;
    if (r.method() == "GET")
      read = store.Posts->GetByIDWithComments(r.context.deadline(), *id);
    else
      read = store.Posts->GetByID(r.context.deadline(), *id);
    util::Result<store::Post> post = co_await std::move(read);
    if (!post)
      co_return answerStoreError(w, r, post.error());
    r.context.set(kPostKey, std::move(*post));
    co_await next(r, w);
  };
}

// The signed-in read of a post is the server's most frequent request. Without the user cache
// its caller comes from the database too, so the caller's row and the post are read in one
// statement (PostStore::GetByIDWithCaller): one round trip, one wake-up of the database and of
// this thread, instead of two in turn. The token and the caller are checked here, in the /posts
// group as for every route below it, so their refusals are answered and counted as before; the
// id's and the post's replies stay with postsContextMiddleware, which finds the post read.
http::Handler api::postsTokenMiddleware(http::Handler next) {
  http::Handler inTurn = AuthTokenMiddleware(next);
  // Not a coroutine itself, so that the other routes of /posts carry no frame for it (one
  // holding the joint read is too large for Asio's frame recycling).
  return [this, inTurn = std::move(inTurn), next = std::move(next)](
             http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
    // Nothing to read with the caller: the cache holds callers, the other methods read the post
    // alone, and a path without a valid id gets the id's 400 after the caller's checks.
    const std::string_view segment = postSegment(r);
    if (config.redisCfg.enabled || r.method() != "GET" || segment.empty())
      return inTurn(r, w);
    const util::Result<std::int64_t> id = parseID(segment);
    if (!id)
      return inTurn(r, w);
    return readCallerWithPost(r, w, next, *id);
  };
}

boost::asio::awaitable<void> api::readCallerWithPost(http::Request& r, http::Response& w,
                                                     const http::Handler& next, std::int64_t id) {
  const util::Result<BearerSubject> bearer = readBearer(r);
  if (!bearer)
    co_return unauthorizedError(w, r, bearer.error());
  const util::Deadline statement = store::statementDeadline(r.context.deadline());
  util::Result<store::CallerAndPost> read =
      co_await store.Posts->GetByIDWithCaller(statement, bearer->userID, id);
  if (!read && !is(read.error(), store::ErrNotFound())) {
    // The statement failed. Read apart, the caller's read would have failed first (a 401) or
    // the post's (its error reply): the caller read alone tells which, on this rare path,
    // within what is left of the statement's time, so that a database that does not answer
    // costs one statement timeout, as before.
    util::Result<store::User> caller = co_await store.Users->GetByID(statement, bearer->userID);
    if (!admitCaller(r, w, *bearer, std::move(caller)))
      co_return;
    r.context.set(kPostReadErrorKey, read.error());
    co_await next(r, w);
    co_return;
  }
  util::Result<store::User> caller =
      read ? util::Result<store::User>(std::move(read->caller)) : read.error();
  if (!admitCaller(r, w, *bearer, std::move(caller)))
    co_return;
  if (read->post)
    r.context.set(kPostKey, std::move(*read->post));
  else
    r.context.set(kPostReadErrorKey, read->post.error());
  co_await next(r, w);
}

boost::asio::awaitable<void> api::createPostHandler(http::Request& r, http::Response& w) {
  CreatePostPayload payload;
  if (util::Error err = readValidJSON(w, r, payload))
    co_return badRequestError(w, r, err);
  const store::User* user = requireCaller(w, r);
  if (user == nullptr)
    co_return;

  store::Post post;
  post.UserID = user->ID;
  post.Title = std::move(payload.Title);
  post.Content = std::move(payload.Content);
  post.Tags = std::move(payload.Tags);
  if (util::Error err = co_await store.Posts->Create(r.context.deadline(), post))
    co_return internalServerError(w, r, err);
  respond(w, r, 201, post);
}

boost::asio::awaitable<void> api::getPostHandler(http::Request& r, http::Response& w) {
  // postsContextMiddleware has read the post of a GET together with its comments.
  const store::Post* post = getPostFromContext(r);
  if (post == nullptr)
    co_return notFoundError(w, r, util::Error::New("post not found"));
  if (!post->MoreComments)
    co_return respond(w, r, 200, *post);
  // Too many comments to hold at once: they are read and sent a page at a time, inside the
  // reply the writer gives for the post without them.
  util::Result<store::Pages<store::Comment>> comments =
      co_await store.Posts->GetCommentPages(r.context.deadline(), post->ID);
  if (!comments)
    co_return internalServerError(w, r, comments.error());
  std::string whole = util::toJson(DataEnvelope<store::Post>{post});
  whole += '\n';
  // Only the post's own member can read so: a text's quotes are escaped, and its author's record
  // that follows has no such member.
  constexpr std::string_view kNoComments = R"("comments":[])";
  const std::size_t list = whole.rfind(kNoComments) + kNoComments.size() - 1;
  co_await respondList(w, r, 200, *comments, std::string_view(whole).substr(0, list),
                       std::string_view(whole).substr(list));
}

// The version that guards the change is the one read by postsContextMiddleware in this very
// request; clients never send one.
boost::asio::awaitable<void> api::updatePostHandler(http::Request& r, http::Response& w) {
  const store::Post* loaded = getPostFromContext(r);
  if (loaded == nullptr)
    co_return notFoundError(w, r, util::Error::New("post not found"));
  UpdatePostPayload payload;
  if (util::Error err = readValidJSON(w, r, payload))
    co_return badRequestError(w, r, err);

  store::Post post = *loaded;
  if (payload.Content)
    post.Content = std::move(*payload.Content);
  if (payload.Title)
    post.Title = std::move(*payload.Title);
  // No row of that version: someone else changed or deleted the post after it was read.
  if (util::Error err = co_await store.Posts->Update(r.context.deadline(), post))
    co_return answerStoreError(w, r, err, &api::conflictError);
  respond(w, r, 200, post);
}

boost::asio::awaitable<void> api::deletePostHandler(http::Request& r, http::Response& w) {
  const util::Result<std::int64_t> id = parseID(r.pathParam("id"));
  if (!id)
    co_return badRequestError(w, r, id.error());
  // Not found: gone since the middleware read it.
  if (util::Error err = co_await store.Posts->Delete(r.context.deadline(), *id))
    co_return answerStoreError(w, r, err);
  w.writeHeader(204);
}

}  // namespace quorvia::api
