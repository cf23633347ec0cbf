#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.hpp"
#include "http/recycling_allocator.hpp"

namespace quorvia::http {

// The path of a request target, without the query: a part of target, or "/" for an absolute
// form without a path ("http://host").
std::string_view targetPath(std::string_view target);

// One request as the handlers see it: the message with its body (read up to the server's body
// limit), where it came from, and its context.
class Request {
 public:
  // Header fields in recycled blocks (RecycledBlocks): a request's fields need no malloc.
  using Fields = boost::beast::http::basic_fields<RecyclingAllocator<char>>;
  using Message = boost::beast::http::request<boost::beast::http::string_body, Fields>;

  Message message;
  // The body was longer than the server's body limit; the message holds only its first part
  // and the connection is closed after the reply.
  bool bodyTruncated = false;
  // The peer's address as "ip:port"; layers may replace it with the client's real address.
  std::string remoteAddr;
  // The client's IP address alone, without a port, in one text per address: the key of
  // everything counted per client. The real-address layer sets it.
  std::string clientAddr;
  std::string requestId;
  Context context;
  std::vector<std::pair<std::string, std::string>> pathParams;
  // The router's place in the path: where the part that the current route group matches
  // begins, so that the match goes on there after the group's middleware.
  std::size_t routeOffset = 0;
  // The full pattern of the route (or, while its middleware runs, the route group) that the
  // router chose, such as "/v1/posts/{id}"; empty when none matched. The text lives as long as
  // the process.
  std::string_view routePattern;

  // Makes this the blank request of a connection's next one: the header goes, the memory of its
  // short texts (ID, address, small body) stays, so that serving the next need not allocate
  // them again.
  void reuse();

  std::string_view method() const { return message.method_string(); }
  std::string_view target() const { return message.target(); }
  // The target's path, without the query.
  std::string_view path() const;
  std::string_view body() const { return message.body(); }
  // The first value of a header, or empty.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // A path parameter by name, or empty.
  std::string_view pathParam(std::string_view name) const;
};

}  // namespace quorvia::http
