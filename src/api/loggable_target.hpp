#pragma once

#include <string>
#include <string_view>

namespace quorvia::api {

// Stands in the logs for a secret taken out of a request target.
inline constexpr std::string_view kRedactedMark = "[REDACTED]";

// A request target, or a path, as the logs show it. The routes that carry a live secret in
// their path, /v1/users/activate/{token} and /v1/users/reset-password/{token} (the invitation
// and the reset token), get kRedactedMark in place of that segment, whatever the method;
// everything else (the rest of the path, the query, other targets) stays as sent. Gives back
// target itself when nothing is hidden, otherwise a view of scratch, which it overwrites.
// Both logs take targets through here: the access log line and the "path" of error lines.
std::string_view loggableTarget(std::string_view target, std::string& scratch);

}  // namespace quorvia::api
