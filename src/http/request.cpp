#include "http/request.hpp"

namespace quorvia::http {
namespace {

// A text that grew past this for one request is given back rather than kept for the next.
constexpr std::size_t kKeptTextCapacity = std::size_t{4} * 1024;

void clearKeepingSmall(std::string& text) {
  if (text.capacity() > kKeptTextCapacity)
    std::string().swap(text);
  else
    text.clear();
}

}  // namespace

void Request::reuse() {
  message.base() = Message::header_type();
  clearKeepingSmall(message.body());
  bodyTruncated = false;
  clearKeepingSmall(remoteAddr);
  clearKeepingSmall(clientAddr);
  clearKeepingSmall(requestId);
  context = Context();
  pathParams.clear();
  routeOffset = 0;
  routePattern = {};
}

std::string_view Request::path() const {
  return targetPath(target());
}

std::string_view targetPath(std::string_view t) {
  // An absolute-form target ("http://host/path") still names a path.
  if (!t.starts_with('/')) {
    if (const auto scheme = t.find("://"); scheme != std::string_view::npos) {
      const auto slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  // One pass for either end mark (find_first_of searches the set for every byte).
  std::size_t end = 0;
  while (end < t.size() && t[end] != '?' && t[end] != '#')
    ++end;
  return t.substr(0, end);
}

std::string_view Request::header(std::string_view name) const {
  const auto it = message.find(name);
  return it == message.end() ? std::string_view() : std::string_view(it->value());
}

bool Request::hasHeader(std::string_view name) const {
  return message.find(name) != message.end();
}

std::string_view Request::pathParam(std::string_view name) const {
  for (const auto& [key, value] : pathParams) {
    if (key == name)
      return value;
  }
  return {};
}

}  // namespace quorvia::http
