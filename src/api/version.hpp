#pragma once

#include <string_view>

namespace quorvia::api {

// The service version, shown by the health check and the metrics document.
inline constexpr std::string_view kVersion = "1.0.2";

}  // namespace quorvia::api
