#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "http/response.hpp"
#include "util/deadline.hpp"

namespace quorvia::http {

// The connection's side of a body sent in chunks while the handler runs: each call writes the
// reply's header (the first time) and then bytes as one chunk of the chunked transfer coding,
// and returns once the peer has taken them in, so that a slow reader holds the handler back
// instead of letting bytes pile up in memory.
class BodyStream {
 public:
  BodyStream() = default;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  virtual ~BodyStream() = default;

  // Sends bytes (and, when last, the end of the body after them); the write's error, if any.
  virtual boost::asio::awaitable<boost::beast::error_code> send(Response& w, std::string_view bytes,
                                                                bool last) = 0;
};

// The hex size line of a chunk of size bytes, appended to out.
inline void appendChunkSize(std::size_t size, std::string& out) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, size, 16).ptr);
  out += "\r\n";
}

// BodyStream over a connection's stream. writeHead(w, out) appends the status line and header
// fields of w as they go on the wire (Transfer-Encoding: chunked among them). Each write must
// finish within writeTimeout, or the stream's timer cuts the connection; a stream without a
// timer of its own (an in-memory one) waits as long as it takes.
template <class Stream, class WriteHead>
class ChunkedBodyStream final : public BodyStream {
 public:
  ChunkedBodyStream(Stream& stream, std::chrono::nanoseconds writeTimeout, WriteHead writeHead)
      : stream_(stream), writeTimeout_(writeTimeout), writeHead_(std::move(writeHead)) {}

  boost::asio::awaitable<boost::beast::error_code> send(Response& w, std::string_view bytes,
                                                        bool last) override {
    constexpr std::string_view kLineEnd = "\r\n";
    constexpr std::string_view kLastChunk = "0\r\n\r\n";
    constexpr std::string_view kEndAfterChunk = "\r\n0\r\n\r\n";
    wire_.clear();
    if (!headSent_) {
      writeHead_(w, wire_);
      headSent_ = true;
    }
    std::string_view tail;
    if (!bytes.empty()) {
      appendChunkSize(bytes.size(), wire_);
      tail = last ? kEndAfterChunk : kLineEnd;
    } else if (last) {
      tail = kLastChunk;
    }
    const std::array<boost::asio::const_buffer, 3> buffers{
        boost::asio::buffer(wire_), boost::asio::buffer(bytes), boost::asio::buffer(tail)};
    expireAt(util::Clock::now() + std::chrono::duration_cast<util::Clock::duration>(writeTimeout_));
    boost::beast::error_code ec;
    co_await boost::asio::async_write(stream_, buffers,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Between writes the handler's own layers bound its time, as they do before the first.
    if (!ec)
      expireAt(util::Clock::time_point::max());
    co_return ec;
  }

 private:
  void expireAt(util::Clock::time_point deadline) {
    if constexpr (requires { stream_.expires_at(deadline); })
      stream_.expires_at(deadline);
  }

  Stream& stream_;
  std::chrono::nanoseconds writeTimeout_;
  WriteHead writeHead_;
  std::string wire_;  // the header (first chunk only) and the chunk's size line
  bool headSent_ = false;
};

}  // namespace quorvia::http
