/*
 * Decides from a fixed set of rules which cross-origin headers a reply carries. Cors() normalises
 * the options once, with origins in small letters, methods in capitals and header names canonical,
 * and hands them to a layer that only reads them afterwards. For each request the layer brings the
 * incoming values into the same forms, so the checks are plain string comparisons. A preflight
 * ends in the layer, while other requests get their headers first and then go on down the chain. A
 * refusal shows in the missing headers, not in the status.
 */
#include "http/middleware/cors.hpp"

#include <algorithm>
#include <memory>

namespace quorvia::http::middleware {
namespace {

// Maps ASCII letters alone, so the result does not depend on the process's locale as that of
// std::tolower would.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}
std::string toUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

// A token character of a header name (RFC 7230).
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An allowed origin, cut at its "*". Without a wildcard the whole origin sits in prefix and suffix
// stays empty.
struct OriginPattern {
  std::string prefix;
  std::string suffix;
  bool wildcard = false;
  bool matches(std::string_view origin) const {
    if (!wildcard)
      return origin == prefix;
    return origin.size() >= prefix.size() + suffix.size() && origin.starts_with(prefix) &&
           origin.ends_with(suffix);
  }
};

struct Rules {
  std::vector<OriginPattern> origins;
  std::vector<std::string> methods;  // in capitals
  std::vector<std::string> headers;  // canonical
  std::string exposed;
  std::string maxAge;

  bool originAllowed(std::string_view origin) const {
    // The patterns are stored in small letters, so the origin is lowered for the comparison only;
    // the callers still send it back as it came.
    const std::string lowered = toLower(origin);
    return std::any_of(origins.begin(), origins.end(),
                       [&](const OriginPattern& p) { return p.matches(lowered); });
  }
  bool methodAllowed(std::string_view method) const {
    const std::string upperMethod = toUpper(method);
    if (upperMethod == "OPTIONS")
      return true;
    return std::find(methods.begin(), methods.end(), upperMethod) != methods.end();
  }
  bool headersAllowed(const std::vector<std::string>& requested) const {
    // True for an empty list, so a preflight that asks for no headers passes.
    return std::all_of(requested.begin(), requested.end(), [&](const std::string& h) {
      return std::find(headers.begin(), headers.end(), h) != headers.end();
    });
  }
};

// The names of Access-Control-Request-Headers in canonical form; spaces and commas separate
// them, other characters that no name holds are dropped.
std::vector<std::string> parseHeaderList(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  bool capital = true;
  const auto flush = [&] {
    if (!name.empty())
      names.push_back(std::move(name));
    // A moved-from string has an unspecified value, so it is emptied before the next name is
    // gathered.
    name.clear();
    capital = true;
  };
  for (const char c : list) {
    if (c == ' ' || c == ',') {
      flush();
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      name += capital ? upper(c) : lower(c);
    } else if (c == '-' || c == '_' || c == '.' || (c >= '0' && c <= '9')) {
      name += c;
    }
    // A letter is a capital at the start of a name or right after "-": "x-csrf-token, ACCEPT"
    // gives "X-Csrf-Token" and "Accept".
    capital = c == '-';
  }
  // The last name has no separator behind it to push it out.
  flush();
  return names;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty())
      out += ", ";
    out += part;
  }
  return out;
}

void handlePreflight(const Rules& rules, const Request& r, Response& w) {
  // Added ahead of the checks, so that a cache keeps refused replies apart by these headers too.
  w.addHeader("Vary", "Origin");
  w.addHeader("Vary", "Access-Control-Request-Method");
  w.addHeader("Vary", "Access-Control-Request-Headers");
  const std::string_view origin = r.header("Origin");
  if (origin.empty() || !rules.originAllowed(origin))
    return;
  const std::string_view method = r.header("Access-Control-Request-Method");
  if (!rules.methodAllowed(method))
    return;
  const auto requested = parseHeaderList(r.header("Access-Control-Request-Headers"));
  if (!rules.headersAllowed(requested))
    return;
  w.setHeader("Access-Control-Allow-Origin", origin);
  w.setHeader("Access-Control-Allow-Methods", toUpper(method));
  if (!requested.empty())
    w.setHeader("Access-Control-Allow-Headers", join(requested));
  if (!rules.maxAge.empty())
    w.setHeader("Access-Control-Max-Age", rules.maxAge);
}

void handleActualRequest(const Rules& rules, const Request& r, Response& w) {
  w.addHeader("Vary", "Origin");
  const std::string_view origin = r.header("Origin");
  if (origin.empty() || !rules.originAllowed(origin) || !rules.methodAllowed(r.method()))
    return;
  w.setHeader("Access-Control-Allow-Origin", origin);
  if (!rules.exposed.empty())
    w.setHeader("Access-Control-Expose-Headers", rules.exposed);
}

class CorsLayer final : public PlainLayer {
 public:
  explicit CorsLayer(Rules rules) : rules_(std::move(rules)) {}
  bool before(Request& r, Response& w, LayerMark& /*mark*/) const override {
    // An OPTIONS request without the second header is no preflight and goes on like any other.
    if (r.method() == "OPTIONS" && !r.header("Access-Control-Request-Method").empty()) {
      handlePreflight(rules_, r, w);
      w.writeHeader(200);
      return false;
    }
    handleActualRequest(rules_, r, w);
    return true;
  }

 private:
  Rules rules_;
};

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), isTokenChar))
    return std::string(name);
  std::string out;
  out.reserve(name.size());
  bool capital = true;
  for (const char c : name) {
    out += capital ? upper(c) : lower(c);
    capital = c == '-';
  }
  return out;
}

Step Cors(const CorsOptions& options) {
  Rules rules;
  for (const auto& origin : options.allowedOrigins) {
    const std::string lowered = toLower(origin);
    const auto star = lowered.find('*');
    if (star == std::string::npos) {
      rules.origins.push_back({lowered, "", false});
    } else {
      rules.origins.push_back({lowered.substr(0, star), lowered.substr(star + 1), true});
    }
  }
  for (const auto& method : options.allowedMethods)
    rules.methods.push_back(toUpper(method));
  for (const auto& header : options.allowedHeaders)
    rules.headers.push_back(canonicalHeaderKey(header));
  rules.headers.push_back("Origin");
  std::vector<std::string> exposed;
  for (const auto& header : options.exposedHeaders)
    exposed.push_back(canonicalHeaderKey(header));
  rules.exposed = join(exposed);
  if (options.maxAgeSeconds > 0)
    rules.maxAge = std::to_string(options.maxAgeSeconds);

  return Step(std::make_shared<CorsLayer>(std::move(rules)));
}

}  // namespace quorvia::http::middleware
