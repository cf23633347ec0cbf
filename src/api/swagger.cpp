#include "api/api.hpp"
#include "docs/ui.hpp"

namespace quorvia::api {

// The page loads the description from the listen address followed by "/swagger/doc.json"
// (":8080/swagger/doc.json" by default). Such a URL has no scheme, so the browser takes it
// relative to the page's folder, and the handler answers it because only the last part of the
// path counts.
http::Handler api::swaggerHandler() {
  return docs::NewUiHandler({.url = config.addr + "/swagger/doc.json"});
}

}  // namespace quorvia::api
