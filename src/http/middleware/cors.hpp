#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/layer.hpp"

namespace quorvia::http::middleware {

// Cross-origin settings. Credentials are never allowed: no "Access-Control-Allow-Credentials"
// header is sent.
struct CorsOptions {
  // Exact origins or patterns with one "*" ("https://*"); compared without regard to case.
  std::vector<std::string> allowedOrigins = {};
  // Compared in capitals; OPTIONS is always allowed.
  std::vector<std::string> allowedMethods = {};
  // Compared in canonical capitalisation; "Origin" is always allowed.
  std::vector<std::string> allowedHeaders = {};
  std::vector<std::string> exposedHeaders = {};
  int maxAgeSeconds = 0;  // 0: no "Access-Control-Max-Age"
};

// The canonical form of a header name: the first letter and each letter after "-" in capitals,
// the others small ("x-csrf-token" -> "X-Csrf-Token"). A name with a character that no header
// name may hold is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// A preflight (OPTIONS with "Access-Control-Request-Method") is answered here, 200
// with an empty body, and never passed on. It always carries "Vary" for "Origin",
// "Access-Control-Request-Method" and "Access-Control-Request-Headers"; when its origin, the
// requested method and every requested header are allowed also "Access-Control-Allow-Origin"
// (the origin as sent), "Access-Control-Allow-Methods" (the method in capitals),
// "Access-Control-Allow-Headers" (the requested headers, canonical, joined by ", ", when some
// were requested) and "Access-Control-Max-Age".
//
// Every other request passes on with "Vary: Origin" and, when its origin and method are
// allowed, "Access-Control-Allow-Origin" and "Access-Control-Expose-Headers"; these are set
// before it passes on, so every later reply carries them.
Step Cors(const CorsOptions& options);

}  // namespace quorvia::http::middleware
