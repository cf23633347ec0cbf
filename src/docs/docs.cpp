#include "docs/docs.hpp"

#include "docs/doc_template.hpp"
#include "docs/registry.hpp"

namespace quorvia::docs {

Swagger SwaggerInfo{
    .version = "",
    .host = "",
    .basePath = "/v1",
    .schemes = {},
    .title = "Quorvia API Template",
    .description =
        "A template for building JSON APIs with the Quorvia router, its middleware "
        "chain and its documentation tooling.",
    .instanceName = std::string(kInstanceName),
    .swaggerTemplate = docTemplate(),
    .leftDelim = "{{",
    .rightDelim = "}}",
};

namespace {

// Registration runs before main, right after SwaggerInfo is built (same file, so in that
// order); the name is new, so it cannot fail.
[[maybe_unused]] const bool kRegistered = !registerDoc(SwaggerInfo.instanceName, SwaggerInfo);

}  // namespace

}  // namespace quorvia::docs
