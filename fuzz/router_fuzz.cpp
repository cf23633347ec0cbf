// The router's matching on a route tree of the service's shape (the same groups, routes and
// parameters as the real table, with handlers and group middleware that only report). The
// input is the method, one space and the request target.
//
// Beyond "no crash": the outcome agrees with a flat reading of the table: the most specific
// route pattern that fits the whole path (a group's root also with a trailing slash; static
// segments before parameters before "*") and is registered for the method is the one reached,
// with the path's segments as its parameters and the middleware of exactly its groups; a path
// that fits patterns only for other methods gets 405 with their methods in "Allow"; any other
// path 404; a method outside the standard nine 405 without "Allow".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/support/app.hpp"
#include "fuzz/support/check.hpp"
#include "http/router.hpp"

namespace {

using namespace quorvia;

struct RouteSpec {
  std::string_view method;
  std::string_view pattern;  // the full pattern
  bool groupRoot;            // a group's "/" route: the prefix, with or without a slash
  std::string_view groups;   // the middleware the request passes, outermost first
};

// The real table (api/mount.cpp), flattened.
const std::vector<RouteSpec>& table() {
  static const std::vector<RouteSpec> routes = {
      {"GET", "/v1/health", false, "root v1"},
      {"GET", "/v1/debug/vars", false, "root v1"},
      {"GET", "/v1/swagger/*", false, "root v1"},
      {"POST", "/v1/posts", true, "root v1 posts"},
      {"GET", "/v1/posts/{id}", true, "root v1 posts post"},
      {"PATCH", "/v1/posts/{id}", true, "root v1 posts post"},
      {"DELETE", "/v1/posts/{id}", true, "root v1 posts post"},
      {"POST", "/v1/posts/{id}/comments", false, "root v1 posts post"},
      {"PUT", "/v1/users/activate/{token}", false, "root v1 users"},
      {"PUT", "/v1/users/reset-password/{token}", false, "root v1 users"},
      {"GET", "/v1/users/me", true, "root v1 users me"},
      {"PATCH", "/v1/users/me", true, "root v1 users me"},
      {"POST", "/v1/authentication/register", false, "root v1 authentication"},
      {"POST", "/v1/authentication/token", false, "root v1 authentication"},
      {"POST", "/v1/authentication/forgot-password", false, "root v1 authentication"},
      {"POST", "/v1/authentication/refresh", false, "root v1 authentication"},
      {"GET", "/v1/admin/users", true, "root v1 admin users"},
  };
  return routes;
}

// Parameters as "key=value" texts, each after its length, so that any byte survives.
std::string paramText(const std::vector<std::string>& params) {
  std::string text;
  for (const auto& param : params)
    text += std::to_string(param.size()) + ":" + param;
  return text;
}

// Reports the route it stands for (header) and the parameters it sees (body).
http::Handler named(std::size_t index) {
  return [index](http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
    w.setHeader("X-Route", std::to_string(index));
    std::vector<std::string> params;
    for (const auto& [key, value] : r.pathParams)
      params.push_back(key + "=" + value);
    w.write(paramText(params));
    co_return;
  };
}

http::Middleware trace(std::string name) {
  return [name](http::Handler next) -> http::Handler {
    return [name, next](http::Request& r, http::Response& w) -> boost::asio::awaitable<void> {
      w.addHeader("X-Trace", name);
      co_await next(r, w);
    };
  };
}

const http::Handler& tree() {
  static const http::Handler handler = [] {
    const auto h = [](std::string_view method, std::string_view pattern) {
      const auto& routes = table();
      for (std::size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].method == method && routes[i].pattern == pattern)
          return named(i);
      }
      std::abort();
    };
    http::Router root;
    root.use(trace("root"));
    root.route("/v1", [&](http::Router& v1) {
      v1.use(trace("v1"));
      v1.get("/health", h("GET", "/v1/health"));
      v1.get("/debug/vars", h("GET", "/v1/debug/vars"));
      v1.get("/swagger/*", h("GET", "/v1/swagger/*"));
      v1.route("/posts", [&](http::Router& posts) {
        posts.use(trace("posts"));
        posts.post("/", h("POST", "/v1/posts"));
        posts.route("/{id}", [&](http::Router& post) {
          post.use(trace("post"));
          post.get("/", h("GET", "/v1/posts/{id}"));
          post.patch("/", h("PATCH", "/v1/posts/{id}"));
          post.del("/", h("DELETE", "/v1/posts/{id}"));
          post.post("/comments", h("POST", "/v1/posts/{id}/comments"));
        });
      });
      v1.route("/users", [&](http::Router& users) {
        users.use(trace("users"));
        users.put("/activate/{token}", h("PUT", "/v1/users/activate/{token}"));
        users.put("/reset-password/{token}", h("PUT", "/v1/users/reset-password/{token}"));
        users.route("/me", [&](http::Router& me) {
          me.use(trace("me"));
          me.get("/", h("GET", "/v1/users/me"));
          me.patch("/", h("PATCH", "/v1/users/me"));
        });
      });
      v1.route("/authentication", [&](http::Router& authentication) {
        authentication.use(trace("authentication"));
        authentication.post("/register", h("POST", "/v1/authentication/register"));
        authentication.post("/token", h("POST", "/v1/authentication/token"));
        authentication.post("/forgot-password", h("POST", "/v1/authentication/forgot-password"));
        authentication.post("/refresh", h("POST", "/v1/authentication/refresh"));
      });
      v1.route("/admin", [&](http::Router& admin) {
        admin.use(trace("admin"));
        admin.route("/users", [&](http::Router& users) {
          users.use(trace("users"));
          users.get("/", h("GET", "/v1/admin/users"));
          users.group("/{id}");
        });
      });
    });
    return root.handler();
  }();
  return handler;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos)
      return parts;
    start = at + 1;
  }
}

// How a route's pattern fits the path: the kinds of its segments (0 static, 1 parameter,
// 2 rest) for ranking, and the parameters; nothing when it does not fit.
struct Fit {
  std::vector<int> rank;
  std::vector<std::string> params;
};

std::optional<Fit> fit(const RouteSpec& route, std::string_view path) {
  if (!path.starts_with('/'))
    return std::nullopt;
  std::vector<std::string_view> segments = split(path.substr(1), '/');
  const std::vector<std::string_view> pattern = split(route.pattern.substr(1), '/');
  // A group root answers its prefix with a slash as well.
  if (route.groupRoot && segments.size() == pattern.size() + 1 && segments.back().empty())
    segments.pop_back();
  Fit result;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "*") {
      if (i >= segments.size())
        return std::nullopt;
      result.rank.push_back(2);
      std::size_t offset = 1;
      for (std::size_t k = 0; k < i; ++k)
        offset += segments[k].size() + 1;
      result.params.push_back("*=" + std::string(path.substr(offset)));
      return result;
    }
    if (i >= segments.size())
      return std::nullopt;
    if (pattern[i].starts_with('{')) {
      if (segments[i].empty())
        return std::nullopt;
      result.rank.push_back(1);
      result.params.push_back(std::string(pattern[i].substr(1, pattern[i].size() - 2)) + "=" +
                              std::string(segments[i]));
    } else {
      if (segments[i] != pattern[i])
        return std::nullopt;
      result.rank.push_back(0);
    }
  }
  if (segments.size() != pattern.size())
    return std::nullopt;
  return result;
}

std::vector<std::string> values(const http::Response& w, std::string_view name) {
  std::vector<std::string> found;
  for (const auto& field : w.message()) {
    if (field.name_string() == name)
      found.emplace_back(field.value());
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t space = input.find(' ');
  if (space == std::string_view::npos || space == 0 || size > 8192)
    return 0;
  http::Request r;
  r.message.method_string(input.substr(0, space));
  r.message.target(input.substr(space + 1));
  http::Response w;
  fuzz::runHandler(tree(), r, w);

  const std::string_view method = r.method();
  const std::string_view path = r.path();
  const std::string what = std::string(method) + " " + std::string(path);
  const std::vector<std::string> traces = values(w, "X-Trace");
  FUZZ_CHECK(!traces.empty() && traces.front() == "root", what);

  if (!http::isStandardMethod(method)) {
    FUZZ_CHECK(w.status() == 405 && values(w, "Allow").empty(), what);
    return 0;
  }
  const auto& routes = table();
  std::optional<std::size_t> best;
  Fit bestFit;
  std::set<std::string> allowed;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto found = fit(routes[i], path);
    if (!found)
      continue;
    if (routes[i].method != method) {
      allowed.insert(std::string(routes[i].method));
      continue;
    }
    if (!best || found->rank < bestFit.rank) {
      best = i;
      bestFit = *found;
    }
  }

  if (best) {
    FUZZ_CHECK(w.status() == 200, what + " was not routed");
    FUZZ_CHECK(values(w, "X-Route") == std::vector{std::to_string(*best)}, what);
    FUZZ_CHECK(w.message().body() == paramText(bestFit.params), what);
    std::vector<std::string> groups;
    for (const auto group : split(routes[*best].groups, ' '))
      groups.emplace_back(group);
    FUZZ_CHECK(traces == groups, what + ": the middleware of other groups ran");
  } else if (!allowed.empty()) {
    FUZZ_CHECK(w.status() == 405, what);
    const auto allow = values(w, "Allow");
    FUZZ_CHECK(std::set<std::string>(allow.begin(), allow.end()) == allowed, what);
    FUZZ_CHECK(allow.size() == allowed.size(), what + ": a method is allowed twice");
  } else {
    FUZZ_CHECK(w.status() == 404, what);
    FUZZ_CHECK(w.message().body() == "404 page not found\n", what);
  }
  return 0;
}
