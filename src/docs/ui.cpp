/*
 * Builds the Swagger UI page and answers requests for it and its files. The page is rendered once,
 * when the handler is created, while the API description is rendered anew for each doc.json
 * request. All requests of a handler share one immutable State; respond chooses the answer from
 * the last path segment alone.
 */
#include "docs/ui.hpp"

#include <memory>
#include <string_view>

#include "docs/registry.hpp"
#include "docs/ui_files.hpp"
#include "util/html_escape.hpp"
#include "util/json_string.hpp"

namespace quorvia::docs {
namespace {

constexpr std::string_view kPageName = "index.html";
constexpr std::string_view kDocName = "doc.json";

// A JavaScript string literal; the JSON escaper already keeps "<", ">" and "&" out of it, so
// it cannot end the script element.
std::string jsString(std::string_view text) {
  std::string out;
  util::appendJsonString(out, text);
  return out;
}

std::string_view jsBool(bool value) {
  return value ? "true" : "false";
}

// An empty result means the type is unknown, and the caller then sets no Content-Type.
std::string_view contentTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return {};
  const std::string_view ext = name.substr(dot);
  if (ext == ".html")
    return "text/html; charset=utf-8";
  if (ext == ".json")
    return "application/json; charset=utf-8";
  if (ext == ".css")
    return "text/css; charset=utf-8";
  if (ext == ".js")
    return "application/javascript";
  if (ext == ".png")
    return "image/png";
  return {};
}

// A plain-text error reply in the form the router's own replies have.
void plainError(http::Response& w, unsigned status, std::string_view text) {
  // respond may already have set a type from the name's extension, so an error for a missing .css
  // file names its own type here.
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
  w.write("\n");
}

void redirect(http::Response& w, std::string location) {
  // A path that begins with two slashes would name another host.
  while (location.starts_with("//"))
    location.erase(0, 1);
  w.setHeader("Location", location);
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  w.write("<a href=\"" + util::htmlEscaped(location) + "\">Moved Permanently</a>.\n\n");
}

struct State {
  std::string page;
  std::string instanceName;
};

void respond(const State& state, const http::Request& r, http::Response& w) {
  const std::string_view path = r.path();
  // /docs/index.html gives index.html and /docs/ gives an empty name. Without a slash, rfind
  // returns npos, which wraps to 0 when 1 is added, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);

  if (const auto type = contentTypeFor(name); !type.empty())
    w.setHeader("Content-Type", type);

  if (name == kPageName) {
    w.write(state.page);
  } else if (name == kDocName) {
    // The lookup happens per request, so the description may be registered after the handler is
    // created.
    auto doc = readDoc(state.instanceName);
    if (!doc) {
      plainError(w, 500, "Internal Server Error");
      return;
    }
    w.write(*doc);
  } else if (name.empty()) {
    // The page's links are relative (./index.css), so the browser has to be inside the folder:
    // /docs/ leads to /docs/index.html.
    redirect(w, std::string(path) + std::string(kPageName));
  } else if (const UiFile* file = findUiFile(name)) {
    w.write(file->bytes);
  } else {
    plainError(w, 404, "404 page not found");
  }
}

// The state is held by value in the coroutine's frame, so a request in flight never depends on
// the lifetime of the handler object that started it.
boost::asio::awaitable<void> serve(std::shared_ptr<const State> state, http::Request& r,
                                   http::Response& w) {
  // Only state is owned here; r and w are references and must outlive the awaited coroutine.
  respond(*state, r, w);
  co_return;
}

}  // namespace

std::string renderUiPage(const UiConfig& config) {
  std::string page;
  page += R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="stylesheet" type="text/css" href="./index.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
</head>
<body>
  <div id=")html";
  // The same id is written twice in different forms: escaped for HTML here, and below as a
  // JavaScript string with "#" in front, as a selector. Both must name the same element, or the UI
  // finds nowhere to mount.
  page += util::htmlEscaped(config.domID);
  page += R"html("></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script>
    window.onload = function () {
      window.ui = SwaggerUIBundle({
        url: )html";
  page += jsString(config.url);
  page += ",\n        dom_id: ";
  page += jsString("#" + config.domID);
  page += ",\n        deepLinking: ";
  // Booleans and the depth number go in as bare JavaScript literals; quoted, "false" would count
  // as true.
  page += jsBool(config.deepLinking);
  page += ",\n        docExpansion: ";
  page += jsString(config.docExpansion);
  page += ",\n        persistAuthorization: ";
  page += jsBool(config.persistAuthorization);
  page += ",\n        defaultModelsExpandDepth: ";
  page += std::to_string(config.defaultModelsExpandDepth);
  page += ",\n        layout: ";
  page += jsString(config.layout);
  // No online validator: the page must not reach out to hosts other than this server.
  page += R"html(,
        validatorUrl: null,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl]
      });
    };
  </script>
</body>
</html>
)html";
  return page;
}

http::Handler NewUiHandler(const UiConfig& config) {
  // Page and instance name are copied out of config, so config need not outlive this call and
  // later changes to it have no effect.
  auto state = std::make_shared<const State>(State{renderUiPage(config), config.instanceName});
  return [state = std::move(state)](http::Request& r, http::Response& w) {
    return serve(state, r, w);
  };
}

}  // namespace quorvia::docs
