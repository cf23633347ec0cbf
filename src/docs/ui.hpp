#pragma once

#include <string>

#include "docs/docs.hpp"
#include "http/handler.hpp"

namespace quorvia::docs {

// The settings of the documentation page and its handler.
struct UiConfig {
  // Where the page loads the description from, relative to the page's folder unless absolute.
  std::string url;
  std::string docExpansion = "list";  // operations listed, not expanded
  std::string domID = "swagger-ui";   // the element the page mounts into
  bool deepLinking = true;
  bool persistAuthorization = false;
  std::string layout = "StandaloneLayout";
  int defaultModelsExpandDepth = 1;
  // The registered description that doc.json serves.
  std::string instanceName = std::string(kInstanceName);
};

// The documentation page (index.html) for these settings.
std::string renderUiPage(const UiConfig& config);

// The documentation handler, for GET requests below the documentation folder. It answers by
// the last part of the request's path: "index.html" the page, "doc.json" the registered
// description (500 when none is registered under the instance name), an empty part a 301 to
// index.html in the same folder, any other name the embedded file of that name or 404.
http::Handler NewUiHandler(const UiConfig& config);

}  // namespace quorvia::docs
