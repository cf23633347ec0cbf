#include <string>
#include <utility>

#include "api/api.hpp"
#include "api/authorization.hpp"
#include "api/list_reply.hpp"
#include "api/path_id.hpp"
#include "api/post_payloads.hpp"
#include "store/errors.hpp"

namespace quorvia::api {
namespace {

// The post named by the path. Only this file can name the key, so nothing else can read or
// replace the entry.
const http::ContextKey<store::Post> kPostKey{"post"};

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
// this thread, instead of two in turn. The replies and their order stay those of the two
// middlewares in turn: the token, the caller (a failed read is the caller's 401, as it would be
// the first of the two), the id, then the post.
http::Handler api::postRoutesMiddleware(http::Handler next) {
  http::Handler inTurn = AuthTokenMiddleware(postsContextMiddleware(next));
  return [this, inTurn = std::move(inTurn), next = std::move(next)](
             http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
    if (config.redisCfg.enabled || r.method() != "GET") {
      co_await inTurn(r, w);
      co_return;
    }
    const util::Result<BearerSubject> bearer = readBearer(r);
    if (!bearer)
      co_return unauthorizedError(w, r, bearer.error());
    const util::Result<std::int64_t> id = parseID(r.pathParam("id"));
    if (!id) {
      // No post to read: the caller alone, then the id's 400.
      if (admitCaller(r, w, *bearer, co_await getUser(r.context, bearer->userID)))
        badRequestError(w, r, id.error());
      co_return;
    }
    util::Result<store::CallerAndPost> read =
        co_await store.Posts->GetByIDWithCaller(r.context.deadline(), bearer->userID, *id);
    if (!read) {
      admitCaller(r, w, *bearer, read.error());
      co_return;
    }
    if (!admitCaller(r, w, *bearer, std::move(read->caller)))
      co_return;
    if (!read->post)
      co_return answerStoreError(w, r, read->post.error());
    r.context.set(kPostKey, std::move(*read->post));
    co_await next(r, w);
  };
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
