/*
 * A blocking HTTP/1.x client over loopback sockets for tests. request() builds a message, sends it
 * on a new HttpConnection and records a test failure if no response can be read. readResponse()
 * alternates between parsing the bytes gathered in buffer_ and fetching more with readMore(),
 * until a whole message is there, the bytes are malformed or time runs out. Bytes behind a
 * finished response stay buffered for the next call on that connection. Failures at connection
 * level are described in error_, and each timeout is turned into one fixed deadline for the whole
 * operation.
 */
#include "support/http_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "support/failure.hpp"
#include "support/tcp.hpp"

namespace quorvia::testing {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kReadChunk = 64 * 1024;

// std::tolower is undefined for negative values, hence the comparison as unsigned char.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool containsIgnoreCase(std::string_view text, std::string_view word) {
  // The sum is compared, rather than a difference, because text.size() - word.size() would wrap
  // around for a word longer than the text.
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (equalsIgnoreCase(text.substr(i, word.size()), word))
      return true;
  return false;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Accepts text only if all of it is one number that fits T: "12" passes, while "", "12a" and an
// overflowing value are refused.
template <class T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
  if (text.empty())
    return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Clamped at 0 because poll takes a negative timeout as waiting forever. Less than a millisecond
// left also becomes 0.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// The parsers give incomplete only while more bytes may come. Once atEnd is true the outcome is
// complete or malformed, and readResponse relies on this to finish after the peer has closed.
enum class Parse { complete, incomplete, malformed };

// Decodes a chunked body starting at pos. On success body holds the data and pos the end of
// the message.
Parse parseChunked(std::string_view data, bool atEnd, std::size_t& pos, std::string& body,
                   std::string& error) {
  auto tooShort = [&] {
    if (!atEnd)
      return Parse::incomplete;
    error = "connection closed inside the chunked body";
    return Parse::malformed;
  };
  // For "4\r\nabcd\r\n0\r\n\r\n" the first size line ends at 1, so the data starts at 3 and pos
  // moves to 9. There the size 0 is read, the empty line is found at 12, and pos ends at 14, the
  // length of the body as sent.
  for (;;) {
    const auto lineEnd = data.find(kCrlf, pos);
    if (lineEnd == std::string_view::npos)
      return tooShort();
    std::string_view sizeText = data.substr(pos, lineEnd - pos);
    // Cuts off a chunk extension: "1a;name=x" leaves "1a", which is 26 bytes.
    sizeText = trimmed(sizeText.substr(0, sizeText.find(';')));
    std::size_t size = 0;
    if (!parseNumber(sizeText, size, 16)) {
      error = "bad chunk size line: " + std::string(data.substr(pos, lineEnd - pos));
      return Parse::malformed;
    }
    pos = lineEnd + kCrlf.size();
    if (size == 0) {
      // Trailer fields up to an empty line; they are not kept.
      for (;;) {
        const auto end = data.find(kCrlf, pos);
        if (end == std::string_view::npos)
          return tooShort();
        // A line end right at pos means an empty line. pos still moves past it first, so that the
        // next message starts there.
        const bool last = end == pos;
        pos = end + kCrlf.size();
        if (last)
          return Parse::complete;
      }
    }
    // The CRLF behind the data has to be present as well before the chunk is taken.
    if (data.size() < pos + size + kCrlf.size())
      return tooShort();
    if (data.substr(pos + size, kCrlf.size()) != kCrlf) {
      error = "chunk data not followed by CRLF";
      return Parse::malformed;
    }
    body.append(data.substr(pos, size));
    pos += size + kCrlf.size();
  }
}

// Parses one response at the start of data. atEnd: no more bytes will come. consumed is the
// length of the message on success.
Parse parseResponse(std::string_view data, bool atEnd, bool bodyless, HttpResponse& out,
                    std::size_t& consumed, std::string& error) {
  // Nothing is interpreted until the whole header is there, so the line parsing below need not
  // handle cut-off lines.
  const auto headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (!atEnd)
      return Parse::incomplete;
    error = data.empty() ? "connection closed before a response"
                         : "connection closed inside the response header";
    return Parse::malformed;
  }
  out = HttpResponse{};
  const std::string_view head = data.substr(0, headEnd);
  // A header without any fields has no CRLF inside head; the search then gives npos, and the
  // status line is all of head.
  const auto statusEnd = std::min(head.find(kCrlf), head.size());
  const std::string_view statusLine = head.substr(0, statusEnd);
  // HTTP/1.x SP 3DIGIT [SP reason]
  const auto space = statusLine.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8, the status at 9 to 11, the next space at 12 and the
  // reason from 13. The length test comes before the indexing it protects.
  if (!statusLine.starts_with("HTTP/1.") || space == std::string_view::npos ||
      statusLine.size() < space + 4 || !parseNumber(statusLine.substr(space + 1, 3), out.status) ||
      (statusLine.size() > space + 4 && statusLine[space + 4] != ' ')) {
    error = "bad status line: " + std::string(statusLine);
    return Parse::malformed;
  }
  if (statusLine.size() > space + 5)
    out.reason = statusLine.substr(space + 5);

  std::size_t pos = statusEnd;
  // At the top of each round pos stands on the CRLF that ends the previous line. The last line has
  // none within head, so its end is head.size() and the loop stops.
  while (pos < head.size()) {
    pos += kCrlf.size();
    const auto end = std::min(head.find(kCrlf, pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      error = "bad header line: " + std::string(line);
      return Parse::malformed;
    }
    out.headerList.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    pos = end;
  }

  std::size_t bodyStart = headEnd + 4;
  // These responses end with their header whatever lengths it states. Without this, the
  // Content-Length in an answer to HEAD would make the client wait for a body that does not come.
  // An interim 1xx response is returned as a response of its own.
  const bool noBody = bodyless || out.status / 100 == 1 || out.status == 204 || out.status == 304;
  if (noBody) {
    consumed = bodyStart;
    return Parse::complete;
  }
  // Looked at before Content-Length, since HTTP lets the chunked coding override a length.
  const auto transferCoding = out.header("Transfer-Encoding");
  if (transferCoding && containsIgnoreCase(*transferCoding, "chunked")) {
    const Parse state = parseChunked(data, atEnd, bodyStart, out.body, error);
    consumed = bodyStart;
    return state;
  }
  const auto lengths = out.headers("Content-Length");
  if (!lengths.empty()) {
    std::size_t length = 0;
    // Repeated Content-Length fields are accepted if their texts are identical: "5" and "5" pass,
    // "5" and "05" do not.
    if (!parseNumber(lengths.front(), length) ||
        std::ranges::any_of(lengths, [&](const std::string& l) { return l != lengths.front(); })) {
      error = "bad Content-Length";
      return Parse::malformed;
    }
    // With 10 body bytes stated and 4 received, this asks for more, or reports "4 of 10" once the
    // connection has ended.
    if (data.size() < bodyStart + length) {
      if (!atEnd)
        return Parse::incomplete;
      error = "connection closed after " + std::to_string(data.size() - bodyStart) + " of " +
              std::to_string(length) + " body bytes";
      return Parse::malformed;
    }
    out.body = data.substr(bodyStart, length);
    consumed = bodyStart + length;
    return Parse::complete;
  }
  // Neither length nor chunks: the body ends with the connection.
  if (!atEnd)
    return Parse::incomplete;
  out.body = data.substr(bodyStart);
  consumed = data.size();
  return Parse::complete;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headerList)
    if (equalsIgnoreCase(n, name))
      return v;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::headers(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headerList)
    if (equalsIgnoreCase(n, name))
      values.push_back(v);
  return values;
}

HttpConnection::~HttpConnection() {
  close();
}

// The source is left with fd_ -1, so its destructor does not close the socket that now belongs
// here.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      peerClosed_(other.peerClosed_),
      error_(std::move(other.error_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  // Without this test, moving an object to itself would close its own socket and clear its buffer.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    peerClosed_ = other.peerClosed_;
    error_ = std::move(other.error_);
  }
  return *this;
}

bool HttpConnection::connect(int port, std::string_view source) {
  // Also drops unread bytes of an earlier connection, which would otherwise be taken for the start
  // of the next response.
  close();
  fd_ = connectLoopback(port, source);
  if (fd_ < 0) {
    error_ = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Can be called repeatedly. error_ is kept, so lastError() still tells what happened before.
void HttpConnection::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  peerClosed_ = false;
}

bool HttpConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    error_ = "send: not connected";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. MSG_DONTWAIT leaves the waiting to poll, where the deadline
    // applies.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready == 0) {
      error_ = "send: timed out with " + std::to_string(bytes.size()) + " bytes unsent";
      return false;
    }
    // An interrupted poll falls through to another try, with the time left counted anew from the
    // same deadline.
    if (ready < 0 && errno != EINTR) {
      error_ = std::string("send: poll: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Adds at most one chunk to buffer_ per call. Callers make sure that fd_ is open, and once the end
// has been seen it is reported again without touching the socket.
HttpConnection::Read HttpConnection::readMore(std::chrono::steady_clock::time_point deadline) {
  if (peerClosed_)
    return Read::end;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready == 0)
      return Read::timeout;
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      error_ = std::string("poll: ") + std::strerror(errno);
      return Read::failed;
    }
    char chunk[kReadChunk];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return Read::data;
    }
    // A reset counts as the end of the stream, so a response that arrived before it can still be
    // parsed.
    if (n == 0 || errno == ECONNRESET) {
      peerClosed_ = true;
      return Read::end;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error_ = std::string("recv: ") + std::strerror(errno);
      return Read::failed;
    }
  }
}

std::optional<HttpResponse> HttpConnection::readResponse(std::chrono::milliseconds timeout,
                                                         std::string_view requestMethod) {
  if (fd_ < 0) {
    error_ = "readResponse: not connected";
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool bodyless = requestMethod == "HEAD";
  for (;;) {
    // Parsing starts over from the front of buffer_ each round, so a fresh response keeps pieces
    // of an incomplete attempt out of the result. The first attempt comes before any read, because
    // an earlier call may have left a whole response buffered.
    HttpResponse response;
    std::size_t consumed = 0;
    switch (parseResponse(buffer_, peerClosed_, bodyless, response, consumed, error_)) {
      case Parse::complete:
        buffer_.erase(0, consumed);
        return response;
      case Parse::malformed:
        return std::nullopt;
      case Parse::incomplete:
        break;
    }
    switch (readMore(deadline)) {
      case Read::data:
      // The end is not a failure yet: the next round parses with atEnd set, which completes a body
      // delimited by the close or names what was cut off.
      case Read::end:
        break;
      case Read::timeout:
        error_ = "timed out waiting for a response (" + std::to_string(buffer_.size()) +
                 " bytes received)";
        return std::nullopt;
      case Read::failed:
        return std::nullopt;
    }
  }
}

bool HttpConnection::closedByPeer(std::chrono::milliseconds timeout) {
  if (fd_ < 0)
    return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    switch (readMore(deadline)) {
      case Read::data:
        // Data received while waiting stays in buffer_, where readResponse() can still find it.
        continue;
      case Read::end:
      case Read::failed:
        return true;
      case Read::timeout:
        return false;
    }
  }
}

HttpResponse request(int port, std::string_view method, std::string_view target,
                     std::string_view body, const HeaderList& headers,
                     std::chrono::milliseconds timeout) {
  // Fields given by the caller take precedence: Host and the body length are added only if they
  // are absent, so a test can send unusual values.
  auto has = [&](std::string_view name) {
    return std::ranges::any_of(
        headers, [&](const auto& field) { return equalsIgnoreCase(field.first, name); });
  };
  std::string message = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!has("Host"))
    message += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers)
    message += name + ": " + value + "\r\n";
  if (!has("Content-Length") && !has("Transfer-Encoding"))
    message += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  message += "\r\n";
  message += body;

  const std::string what =
      std::string(method) + " " + std::string(target) + " on port " + std::to_string(port) + ": ";
  HttpConnection conn;
  if (!conn.connect(port)) {
    reportFailure(what + conn.lastError());
    return {};
  }
  // A server may answer before it has read the whole body (for example a body that is too
  // large) and close; its response still counts.
  const bool sent = conn.send(message, timeout);
  // Saved now because readResponse() may overwrite the message. If both steps fail, the send error
  // is reported, being the earlier one.
  const std::string sendError = conn.lastError();
  std::optional<HttpResponse> response = conn.readResponse(timeout, method);
  if (!response) {
    reportFailure(what + (sent ? conn.lastError() : sendError));
    return {};
  }
  return std::move(*response);
}

}  // namespace quorvia::testing
