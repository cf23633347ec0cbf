#pragma once

#include <string>
#include <string_view>

#include "docs/swagger.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace quorvia::docs {

// The process-wide registry of API descriptions by instance name, which the documentation
// handler reads from. The registry keeps a pointer: a description is registered once, lives
// as long as the process and is never removed. Safe for concurrent use.

// Registers description under name; an error when the name is taken already.
util::Error registerDoc(std::string_view name, const Swagger& description);

// The document of the description registered under name, rendered now from its current
// values; an error when no description has that name.
util::Result<std::string> readDoc(std::string_view name);

}  // namespace quorvia::docs
