/*
 * Shortens a source path by slicing the given view without allocating, so the result is valid only
 * while the path's characters are.
 */
#include "log/caller.hpp"

namespace quorvia::log {

std::string_view callerFile(std::string_view path) noexcept {
  constexpr std::string_view kSourceRoot = "src/";
  if (path.starts_with(kSourceRoot) && path.find("/src/") == std::string_view::npos)
    return path.substr(kSourceRoot.size());
  if (const auto root = path.rfind("/src/"); root != std::string_view::npos)
    return path.substr(root + 5);
  const auto fileStart = path.rfind('/');
  if (fileStart == std::string_view::npos || fileStart == 0)
    return path;
  // Keeps one folder: "a/b/c.cpp" gives "b/c.cpp".
  const auto dirStart = path.rfind('/', fileStart - 1);
  return dirStart == std::string_view::npos ? path : path.substr(dirStart + 1);
}

}  // namespace quorvia::log
