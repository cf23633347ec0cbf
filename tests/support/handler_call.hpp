#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/string.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace quorvia::testing {

// A request as the server would hand it over: HTTP/1.1, the given header fields, and a peer
// address.
inline http::Request makeRequest(
    std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::string remoteAddr = "192.0.2.10:40000") {
  http::Request r;
  r.message.method_string(method);
  r.message.target(target);
  r.message.version(11);
  for (const auto& [name, value] : headers)
    r.message.insert(name, value);
  r.remoteAddr = std::move(remoteAddr);
  return r;
}

// Runs handler on r to its end, in this thread, and gives back the reply. A fault the handler
// lets escape is thrown here.
inline http::Response callHandler(const http::Handler& handler, http::Request& r) {
  boost::asio::io_context io;
  http::Response w;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, handler(r, w), [&](std::exception_ptr e) { fault = e; });
  io.run();
  if (fault)
    std::rethrow_exception(fault);
  return w;
}

// Every value of a reply header, in order.
inline std::vector<std::string> headerValues(const http::Response& w, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& field : w.message()) {
    if (boost::beast::iequals(field.name_string(), name))
      values.emplace_back(field.value());
  }
  return values;
}

}  // namespace quorvia::testing
