#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::testing {

// Header fields in the order given, duplicates kept.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kHttpTimeout{15000};

struct HttpResponse {
  int status = 0;  // 0 when request() failed
  std::string reason;
  HeaderList headerList;
  std::string body;  // decoded from chunked transfer coding when it was used

  // The first value of the field, name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> headers(std::string_view name) const;
};

// A blocking HTTP/1.1 client connection to a loopback port that sends raw bytes, so tests can
// send malformed or huge requests, and reads responses one at a time (bytes after a response
// stay buffered for the next one). Records no test failures; lastError() says what went wrong.
class HttpConnection {
 public:
  HttpConnection() = default;
  ~HttpConnection();
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Connects to 127.0.0.1:port (from the loopback address source when given), closing any
  // earlier connection; false when refused.
  bool connect(int port, std::string_view source = {});
  bool isOpen() const noexcept { return fd_ >= 0; }
  void close();

  // Sends all bytes; false on timeout or when the peer is gone.
  bool send(std::string_view bytes, std::chrono::milliseconds timeout = kHttpTimeout);

  // Reads one response. requestMethod tells whether a body follows ("HEAD" has none). nullopt
  // on timeout, on a malformed response or when the connection ends before the response does.
  std::optional<HttpResponse> readResponse(std::chrono::milliseconds timeout = kHttpTimeout,
                                           std::string_view requestMethod = "GET");

  // Waits up to timeout for the peer to close (or reset) the connection; data arriving
  // meanwhile is kept for readResponse.
  bool closedByPeer(std::chrono::milliseconds timeout);

  const std::string& lastError() const noexcept { return error_; }

 private:
  enum class Read { data, end, timeout, failed };
  Read readMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;  // received, not yet consumed
  bool peerClosed_ = false;
  std::string error_;
};

// Sends one request to 127.0.0.1:port with the header fields Host and Content-Length (unless
// headers already has them) and the given ones, and reads the response. A failure is recorded
// as a test failure and gives a response with status 0.
HttpResponse request(int port, std::string_view method, std::string_view target,
                     std::string_view body = {}, const HeaderList& headers = {},
                     std::chrono::milliseconds timeout = kHttpTimeout);

}  // namespace quorvia::testing
