#pragma once

#include <string_view>

#include "docs/swagger.hpp"

namespace quorvia::docs {

// The name under which this service's description is registered and looked up.
inline constexpr std::string_view kInstanceName = "swagger";

// This service's API description, registered under kInstanceName when the program starts.
// Its version and host stay empty until start-up sets them (with the base path) before the
// server listens; after that it is only read.
extern Swagger SwaggerInfo;

}  // namespace quorvia::docs
