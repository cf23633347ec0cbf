#include <cctype>
#include <string_view>

#include "api/api.hpp"
#include "docs/ui.hpp"

namespace quorvia::api {
namespace {

// Whether a URL reference begins with a scheme (letter, then letters, digits, "+", "-" or ".",
// then ":"), as browsers read it: "localhost:8080/x" names the scheme "localhost".
bool startsWithScheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(url.front())) == 0)
    return false;
  for (const char c : url.substr(0, colon)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

}  // namespace

// The page loads the description from the listen address followed by "/swagger/doc.json"
// (":8080/swagger/doc.json" by default). That is a path relative to the page's folder, and the
// handler answers it because only the last part of the path counts. A host name in front
// ("localhost:8080/...") would read as a scheme and the page could not load anything, so such
// an address is marked as a path with "./"; the other forms stay as they are.
http::Handler api::swaggerHandler() {
  std::string url = config.addr + "/swagger/doc.json";
  if (startsWithScheme(url))
    url.insert(0, "./");
  return docs::NewUiHandler({.url = std::move(url)});
}

}  // namespace quorvia::api
