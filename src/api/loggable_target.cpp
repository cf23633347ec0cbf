#include "api/loggable_target.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "http/request.hpp"

namespace quorvia::api {
namespace {

// The paths whose next segment is a secret token (see mount.cpp).
constexpr std::array<std::string_view, 2> kSecretSegmentAfter = {
    "/v1/users/activate/",
    "/v1/users/reset-password/",
};

}  // namespace

std::string_view loggableTarget(std::string_view target, std::string& scratch) {
  // The path as the router sees it, so that every target it routes to these handlers is found.
  const std::string_view path = http::targetPath(target);
  const std::less<const char*> before;
  if (before(path.data(), target.data()) || before(target.data() + target.size(), path.data()))
    return target;  // the "/" that stands for a missing path
  const auto start = static_cast<std::size_t>(path.data() - target.data());
  for (const std::string_view prefix : kSecretSegmentAfter) {
    if (!path.starts_with(prefix))
      continue;
    const std::size_t secretBegin = start + prefix.size();
    const std::size_t secretEnd = std::min(target.find_first_of("/?#", secretBegin), target.size());
    if (secretEnd == secretBegin)
      return target;  // an empty segment hides nothing
    scratch.assign(target.substr(0, secretBegin));
    scratch += kRedactedMark;
    scratch += target.substr(secretEnd);
    return scratch;
  }
  return target;
}

}  // namespace quorvia::api
