#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "http/layer.hpp"

namespace quorvia::http {

// Whether method is one of the nine standard request methods (GET, HEAD, POST, PUT, PATCH,
// DELETE, OPTIONS, CONNECT, TRACE); routes exist only for these.
bool isStandardMethod(std::string_view method);

// The request tree: routes and nested groups, each group with middleware of its own.
//
// Patterns are relative to the group and start with "/". Their segments are static text,
// "{name}" (a path parameter: exactly one non-empty segment, reachable through
// Request::pathParam(name)) or, as the last one, "*" (the rest of the path, possibly empty, as
// the parameter "*"). Where several patterns fit a path, the one whose first differing segment
// is the more specific wins: static text before a parameter before "*".
//
// Requests are matched on the path as it was sent, escapes and all, so "%2F" inside a segment
// never splits it; parameters hold the segment as sent.
//
// A group's middleware runs, in the order added, for every request under the group's prefix
// before anything inside the group is matched, so also for requests that then match nothing.
// The root of a group ("/" inside it) answers both the prefix and the prefix with a slash.
//
// Replies of the tree itself: no pattern fits the path gives 404 with "404 page not found"; a
// pattern fits but not for the method gives 405 with an empty body and one "Allow" header per
// method registered there; a method outside the standard nine gives 405 without "Allow". HEAD
// is only served where it was registered.
//
// The router leaves on the request the full pattern of what it chose (Request::routePattern),
// the group's root without its trailing slash ("/v1/posts/{id}"), so that layers outside it
// can name the route without the raw path.
//
// The tree is built once and only read afterwards; handler() may be called from any thread.
// A malformed pattern is a programming error: it ends the process with a message.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void use(Middleware middleware);
  // A plain layer in the same order among the middleware; neighbouring plain layers run
  // together, without a frame of their own.
  void use(const Step& step);

  // Registers handler for method and pattern; a second registration of the same pair replaces
  // the first.
  void handle(std::string_view method, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler handler) {
    handle("GET", pattern, std::move(handler));
  }
  void post(std::string_view pattern, Handler handler) {
    handle("POST", pattern, std::move(handler));
  }
  void put(std::string_view pattern, Handler handler) {
    handle("PUT", pattern, std::move(handler));
  }
  void patch(std::string_view pattern, Handler handler) {
    handle("PATCH", pattern, std::move(handler));
  }
  void del(std::string_view pattern, Handler handler) {
    handle("DELETE", pattern, std::move(handler));
  }

  // The nested group under prefix (static and parameter segments, no "*"); asking twice for the
  // same prefix gives the same group.
  Router& group(std::string_view prefix);
  // group(prefix), filled by build.
  void route(std::string_view prefix, const std::function<void(Router&)>& build) {
    build(group(prefix));
  }

  // The finished tree: this router's middleware around the matching. Later changes to the
  // router do not reach a handler made earlier.
  Handler handler() const;

  struct Definition;

 private:
  // The tree with every pattern prefixed by prefix, the full pattern of this group.
  Handler compile(std::string_view prefix) const;

  std::unique_ptr<Definition> definition_;
};

// The standard 404 reply: text/plain, "nosniff", "404 page not found" and a newline.
void writeNotFound(Response& w);

}  // namespace quorvia::http
