#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvia::http {

// What a server listens on and the limits and timeouts of the connections it serves.
struct ServerOptions {
  std::string addr;  // host:port; an empty host means all interfaces, an empty text port 80
  // Whole request, header and body, from its first byte (from the accept for the first one).
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(10);
  // From the end of the request header to the end of the reply.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  std::size_t headerLimit = 1 << 20;
  // Most header fields of one request; more are refused as a header over its limit. Browsers
  // send about a dozen and proxies add a few, so 100, the limit that servers commonly apply,
  // leaves room for any real client, while a megabyte of tiny fields ("a:") stays a few
  // kilobytes read instead of a quarter of a million parsed fields.
  std::size_t headerFieldLimit = 100;
  // Bytes of a body that are read; a longer body is cut there, marked on the request, and the
  // connection is closed after the reply.
  std::size_t bodyLimit = (1 << 20) + 2;
  // I/O threads, each with its own io_context and acceptor; 0 means one per core.
  std::size_t threads = 0;
  // Bytes that all requests still arriving may hold between them (UnfinishedRequests).
  std::size_t unfinishedRequestsBudget = std::size_t{256} << 20;
  // Descriptors kept from connections for the rest of the process (database, Redis, logs,
  // mail, the server's own): connections past the limit of open files less this give way.
  std::size_t descriptorReserve = 64;
};

}  // namespace quorvia::http
