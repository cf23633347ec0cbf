#include "http/router.hpp"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "log/plain.hpp"

namespace quorvia::http {
namespace {

// In order of preference: a static segment is more specific than a parameter, which is more
// specific than the rest of the path.
enum class SegmentKind { literal, param, rest };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal text or the parameter's name
};

constexpr std::array<std::string_view, 9> kStandardMethods = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"};

[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  log::abortWithPlainLine("http: route pattern \"" + std::string(pattern) +
                          "\": " + std::string(why));
}

std::vector<Segment> parsePattern(std::string_view pattern, bool isGroupPrefix) {
  if (!pattern.starts_with('/'))
    badPattern(pattern, "must start with /");
  std::vector<Segment> segments;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view text = rest.substr(0, slash);
    if (!segments.empty() && segments.back().kind == SegmentKind::rest)
      badPattern(pattern, "* must be the last segment");
    if (text == "*") {
      segments.push_back({SegmentKind::rest, "*"});
    } else if (text.starts_with('{')) {
      if (!text.ends_with('}') || text.size() < 3)
        badPattern(pattern, "a parameter is {name}, a whole segment");
      const std::string_view name = text.substr(1, text.size() - 2);
      if (name.find_first_of("{}") != std::string_view::npos)
        badPattern(pattern, "a parameter is {name}, a whole segment");
      segments.push_back({SegmentKind::param, std::string(name)});
    } else {
      if (text.find_first_of("{}*") != std::string_view::npos)
        badPattern(pattern, "{, } and * stand only for whole segments");
      segments.push_back({SegmentKind::literal, std::string(text)});
    }
    if (slash == std::string_view::npos)
      break;
    rest = rest.substr(slash + 1);
  }
  if (isGroupPrefix) {
    if (segments.back().kind == SegmentKind::rest)
      badPattern(pattern, "a group prefix has no *");
    if (segments.back().kind == SegmentKind::literal && segments.back().text.empty())
      badPattern(pattern, "a group prefix does not end with /");
  }
  return segments;
}

// The full patterns of every router built, kept for the life of the process: requests carry
// them as plain views, and layers (the request counters) may keep a view beyond the tree.
std::string_view internPattern(std::string pattern) {
  static std::mutex mutex;
  static auto& patterns = *new std::set<std::string, std::less<>>();
  const std::lock_guard lock(mutex);
  return *patterns.insert(std::move(pattern)).first;
}

// A route's full pattern: the group's prefix and the route's pattern, the group's root without
// its trailing slash.
std::string_view fullPattern(std::string_view prefix, std::string_view pattern) {
  if (pattern == "/" && !prefix.empty())
    return internPattern(std::string(prefix));
  return internPattern(std::string(prefix) + std::string(pattern));
}

// One segment of the request path and where it begins in the path.
struct PathSegment {
  std::string_view text;
  std::size_t offset;
};

// Paths and patterns are short: these live on the stack unless a path is unusually deep.
constexpr std::size_t kInlineSegments = 8;
using PathSegments = boost::container::small_vector<PathSegment, kInlineSegments>;
using Rank = boost::container::small_vector<SegmentKind, kInlineSegments>;
// Parameters while matching point into the pattern (name) and the path (value); only those of
// the chosen match become strings.
using ParamViews = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 4>;

// "/a/b" -> "a", "b"; "/" -> ""; "/a/" -> "a", "".
PathSegments splitPath(std::string_view path) {
  PathSegments segments;
  std::size_t start = 1;
  for (;;) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back({path.substr(start), start});
      return segments;
    }
    segments.push_back({path.substr(start, slash - start), start});
    start = slash + 1;
  }
}

// Matches the pattern's segments against the first segments of the path; the rank holds the
// kind of each segment used, for choosing the most specific match.
bool matchSegments(const std::vector<Segment>& pattern, const PathSegments& path,
                   std::string_view fullPath, Rank& rank, ParamViews& params) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const Segment& segment = pattern[i];
    if (segment.kind == SegmentKind::rest) {
      if (i >= path.size())
        return false;
      rank.push_back(SegmentKind::rest);
      params.emplace_back("*", fullPath.substr(path[i].offset));
      return true;
    }
    if (i >= path.size())
      return false;
    if (segment.kind == SegmentKind::literal) {
      if (path[i].text != segment.text)
        return false;
    } else {
      if (path[i].text.empty())
        return false;
      params.emplace_back(segment.text, path[i].text);
    }
    rank.push_back(segment.kind);
  }
  return true;
}

}  // namespace

bool isStandardMethod(std::string_view method) {
  return std::find(kStandardMethods.begin(), kStandardMethods.end(), method) !=
         kStandardMethods.end();
}

void writeNotFound(Response& w) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

struct Router::Definition {
  struct RouteDef {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, Handler>> methods;
  };
  struct GroupDef {
    std::string prefix;
    std::vector<Segment> segments;
    std::unique_ptr<Router> router;
  };
  // A middleware or, when layer is set, a plain layer.
  struct Layer {
    Middleware middleware;
    std::shared_ptr<const PlainLayer> plain;
  };
  std::vector<Layer> middleware;
  std::vector<RouteDef> routes;
  std::vector<GroupDef> groups;
};

namespace {

// The immutable form that requests run through.
struct Compiled {
  struct Route {
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, Handler>> methods;
    std::string_view pattern;  // full
  };
  struct Mount {
    std::vector<Segment> segments;
    Handler handler;           // the group with its middleware
    std::string_view pattern;  // the group's full prefix
  };
  std::vector<Route> routes;
  std::vector<Mount> mounts;
};

void writeMethodNotAllowed(Response& w, const std::vector<std::string_view>& allowed) {
  for (const auto method : allowed)
    w.addHeader("Allow", method);
  w.writeHeader(405);
}

// The handler of route for method, or null when the route has none for it.
const Handler* handlerFor(const Compiled::Route& route, std::string_view method) {
  const auto entry = std::find_if(route.methods.begin(), route.methods.end(),
                                  [&](const auto& each) { return each.first == method; });
  return entry == route.methods.end() ? nullptr : &entry->second;
}

// The most specific of the routes and groups that fit a request so far.
struct Choice {
  const Handler* handler = nullptr;  // null while nothing fits
  std::string_view pattern;
  std::optional<std::size_t> subOffset;  // a group's: where it matches the path on from
  Rank rank;
  ParamViews params;

  // Takes the candidate when it is more specific than the choice so far. Routes are offered
  // before groups, so that on equal rank an explicit route wins over a group.
  void offer(const Rank& candidateRank, const ParamViews& candidateParams, const Handler* chosen,
             std::string_view chosenPattern, std::optional<std::size_t> chosenSubOffset) {
    if (handler && !(candidateRank < rank))
      return;
    handler = chosen;
    pattern = chosenPattern;
    subOffset = chosenSubOffset;
    rank = candidateRank;
    params = candidateParams;
  }
};

// Routes whose pattern fits the path but that have no handler for the method: what a 405 says.
struct Unallowed {
  bool pathMatched = false;
  std::string_view pattern;  // of the first route that fits the path
  std::vector<std::string_view> allowed;

  void note(const Compiled::Route& route) {
    if (!pathMatched)
      pattern = route.pattern;
    pathMatched = true;
  }
  void allow(const Compiled::Route& route) {
    for (const auto& [method, ignored] : route.methods) {
      if (std::find(allowed.begin(), allowed.end(), method) == allowed.end())
        allowed.push_back(method);
    }
  }
};

// Writes the 404 or 405 of a request that nothing serves.
void refuse(Request& r, Response& w, const Unallowed& unallowed) {
  if (unallowed.pathMatched) {
    r.routePattern = unallowed.pattern;
    writeMethodNotAllowed(w, unallowed.allowed);
  } else {
    r.routePattern = {};
    writeNotFound(w);
  }
}

// Chooses what serves the request: the handler of the best route or the chain of the best group,
// with the path parameters and route pattern left on the request; null when none fits, after
// writing the 404 or 405. A plain call, so that matching costs no coroutine frame; the caller
// starts what it returns.
const Handler* match(const Compiled& tree, Request& r, Response& w) {
  if (!isStandardMethod(r.method())) {
    r.routePattern = {};
    writeMethodNotAllowed(w, {});
    return nullptr;
  }
  const std::string_view fullPath = r.path();
  const std::size_t offset = r.routeOffset;
  // The part of the path this group matches; "/" when the group's prefix was the whole path.
  const std::string_view path = offset < fullPath.size() ? fullPath.substr(offset) : "/";
  if (!path.starts_with('/')) {
    refuse(r, w, {});
    return nullptr;
  }
  const PathSegments segments = splitPath(path);

  Choice best;
  Unallowed unallowed;
  Rank rank;
  ParamViews params;
  for (const auto& route : tree.routes) {
    rank.clear();
    params.clear();
    if (!matchSegments(route.segments, segments, path, rank, params))
      continue;
    if (route.segments.back().kind != SegmentKind::rest && route.segments.size() != segments.size())
      continue;  // the pattern ends before the path does
    unallowed.note(route);
    if (const Handler* handler = handlerFor(route, r.method()))
      best.offer(rank, params, handler, route.pattern, std::nullopt);
    else
      unallowed.allow(route);
  }
  for (const auto& mount : tree.mounts) {
    rank.clear();
    params.clear();
    if (!matchSegments(mount.segments, segments, path, rank, params))
      continue;
    std::size_t subOffset = fullPath.size();
    if (segments.size() > mount.segments.size()) {
      // The rest of the path from the slash after the prefix; the group matches it from there.
      rank.push_back(SegmentKind::rest);
      subOffset = offset + segments[mount.segments.size()].offset - 1;
    }
    best.offer(rank, params, &mount.handler, mount.pattern, subOffset);
  }

  if (!best.handler) {
    refuse(r, w, unallowed);
    return nullptr;
  }
  for (const auto& [name, value] : best.params)
    r.pathParams.emplace_back(name, value);
  r.routePattern = best.pattern;
  if (best.subOffset)
    r.routeOffset = *best.subOffset;
  return best.handler;
}

}  // namespace

Router::Router() : definition_(std::make_unique<Definition>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::use(Middleware middleware) {
  definition_->middleware.push_back({std::move(middleware), nullptr});
}

void Router::use(const Step& step) {
  definition_->middleware.push_back({{}, step.layer()});
}

void Router::handle(std::string_view method, std::string_view pattern, Handler handler) {
  if (!isStandardMethod(method))
    badPattern(pattern, "unknown method " + std::string(method));
  auto& routes = definition_->routes;
  auto route = std::find_if(routes.begin(), routes.end(),
                            [&](const auto& entry) { return entry.pattern == pattern; });
  if (route == routes.end()) {
    routes.push_back({std::string(pattern), parsePattern(pattern, false), {}});
    route = routes.end() - 1;
  }
  auto& methods = route->methods;
  const auto existing = std::find_if(methods.begin(), methods.end(),
                                     [&](const auto& entry) { return entry.first == method; });
  if (existing != methods.end()) {
    existing->second = std::move(handler);
  } else {
    methods.emplace_back(std::string(method), std::move(handler));
  }
}

Router& Router::group(std::string_view prefix) {
  auto& groups = definition_->groups;
  const auto existing = std::find_if(groups.begin(), groups.end(),
                                     [&](const auto& entry) { return entry.prefix == prefix; });
  if (existing != groups.end())
    return *existing->router;
  groups.push_back({std::string(prefix), parsePattern(prefix, true), std::make_unique<Router>()});
  return *groups.back().router;
}

Handler Router::handler() const {
  return compile("");
}

Handler Router::compile(std::string_view prefix) const {
  auto tree = std::make_shared<Compiled>();
  for (const auto& route : definition_->routes)
    tree->routes.push_back({route.segments, route.methods, fullPattern(prefix, route.pattern)});
  for (const auto& group : definition_->groups) {
    const std::string groupPrefix = std::string(prefix) + group.prefix;
    tree->mounts.push_back(
        {group.segments, group.router->compile(groupPrefix), internPattern(groupPrefix)});
  }

  // Not a coroutine: the chosen handler's awaitable is handed back as it is. The tree outlives
  // every request, as the handler that holds it is kept for as long as serving lasts.
  Handler chain = [tree = std::shared_ptr<const Compiled>(std::move(tree))](
                      Request& r, Response& w) -> boost::asio::awaitable<void> {
    if (const Handler* chosen = match(*tree, r, w))
      return (*chosen)(r, w);
    return answered();
  };
  // From the innermost out; a run of plain layers becomes one handler.
  std::vector<std::shared_ptr<const PlainLayer>> plainRun;  // outermost first
  const auto closeRun = [&] {
    chain = runSteps(std::move(plainRun), std::move(chain));
    plainRun.clear();
  };
  for (auto it = definition_->middleware.rbegin(); it != definition_->middleware.rend(); ++it) {
    if (it->plain) {
      plainRun.insert(plainRun.begin(), it->plain);
      continue;
    }
    closeRun();
    chain = it->middleware(std::move(chain));
  }
  closeRun();
  return chain;
}

}  // namespace quorvia::http
