#pragma once

#include <span>
#include <string_view>

#include "util/embedded_file.hpp"

namespace quorvia::docs {

// The files of docs/templates/, built into the program. Defined in a generated source file.
std::span<const util::EmbeddedFile> descriptionFiles();

// The Swagger 2.0 description of this service's API as a template (api_description.json.tmpl):
// one JSON object whose top-level members are schemes, swagger, info, host, basePath, paths,
// definitions and securityDefinitions, with placeholders for the schemes, the info's
// description, title and version, the host and the base path. It is the API as designed and
// is served as it stands, not derived from the route table: where the two differ, the routes
// are what the service does.
std::string_view docTemplate();

}  // namespace quorvia::docs
