#pragma once

#include <string_view>

namespace quorvia::docs {

// The Swagger 2.0 description of this service's API as a template: one JSON object whose
// top-level members are schemes, swagger, info, host, basePath, paths, definitions and
// securityDefinitions, with placeholders for the schemes, the info's description, title and
// version, the host and the base path.
extern const std::string_view kDocTemplate;

}  // namespace quorvia::docs
