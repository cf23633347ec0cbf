#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_stream.hpp"
#include "http/chunked_limits.hpp"
#include "http/handler.hpp"
#include "http/read_buffer.hpp"
#include "http/server.hpp"
#include "http/unfinished_requests.hpp"
#include "log/plain.hpp"
#include "util/deadline.hpp"

// The request loop of one connection, written over any stream that Beast reads and writes, so
// that the server runs it on TCP sockets and tests and fuzzers on in-memory streams.

namespace quorvia::http {

namespace connection_detail {

constexpr std::size_t kShortestChunkedBody = 5;  // "0\r\n\r\n"
// What a connection's read buffer may keep between requests; one that grew past it for a large
// header is given back, so that idle connections hold only what a small request needs.
constexpr std::size_t kKeptBufferCapacity = std::size_t{64} * 1024;

constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kRequestTimeoutReply =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n408 Request Timeout";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date header, formatted once per second per thread.
inline const std::string& httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached.assign(buffer, n);
    cachedSecond = now;
  }
  return cached;
}

// Whether the Date and Content-Length of reply may go straight onto the wire after its fields,
// as setting them in the fields and preparing the payload would put them there, without a field
// allocated for each: when it has neither field nor a Transfer-Encoding and its status allows
// its body.
inline bool lengthOnWire(const Response::Message& reply) {
  namespace bhttp = boost::beast::http;
  const unsigned status = reply.result_int();
  const bool bodyless = status < 200 || status == 204 || status == 304;
  return !(bodyless && !reply.body().empty()) && reply.find(bhttp::field::date) == reply.end() &&
         reply.find(bhttp::field::content_length) == reply.end() &&
         reply.find(bhttp::field::transfer_encoding) == reply.end();
}

// The status line and header fields of reply as they go on the wire, appended to out, with the
// given Date and the body's Content-Length after the fields when date is not empty. With the
// body as a second buffer this is what Beast's serializer writes, without walking its generic
// buffer sequences on every write (about two fifths of the instructions of a small request).
inline void appendReplyHead(const Response::Message& reply, std::string_view date,
                            std::string& out) {
  out += reply.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char status[8];
  out.append(status, std::to_chars(status, status + sizeof status, reply.result_int()).ptr);
  out += ' ';
  out += reply.reason();
  out += "\r\n";
  for (const auto& field : reply) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  if (!date.empty()) {
    out += "Date: ";
    out += date;
    out += "\r\nContent-Length: ";
    char length[24];
    out.append(length, std::to_chars(length, length + sizeof length, reply.body().size()).ptr);
    out += "\r\n";
  }
  out += "\r\n";
}

// The time by which the stream's pending and next operations must finish. A stream without a
// timer of its own (an in-memory stream) has no deadlines.
template <class Stream>
void expireAt(Stream& stream, util::Clock::time_point deadline) {
  if constexpr (requires { stream.expires_at(deadline); })
    stream.expires_at(deadline);
}

// What buffer holds once it has room for n more bytes: Beast's flat buffer grows to twice its
// contents, or to what they need when that is more.
inline std::size_t capacityAfterPrepare(const ReadBuffer& buffer, std::size_t n) {
  if (buffer.capacity() - buffer.size() >= n)
    return buffer.capacity();
  return std::max(2 * buffer.size(), buffer.size() + n);
}

// The descriptor under stream, or -1 for a stream without one.
template <class Stream>
int socketOf(Stream& stream) {
  if constexpr (requires { stream.socket().native_handle(); })
    return stream.socket().native_handle();
  else
    return -1;
}

// What a connection reads while it waits for a request's first bytes: into a small array of
// its own, so that a waiting connection holds no read buffer; the bytes then move into the read
// buffer (a block from the thread's cache), and a longer request is read on from there.
constexpr std::size_t kFirstReadBytes = 512;

// Whether bytes have arrived on the stream that it has not read yet. A connection with such
// bytes is not idle: a request is on its way in. Streams that cannot tell have none.
template <class Stream>
bool bytesWaiting(Stream& stream) {
  if constexpr (requires { stream.socket().available(); }) {
    boost::system::error_code ec;
    return stream.socket().available(ec) > 0;
  } else {
    return false;
  }
}

// The plain reply to a request that cannot be read because it is malformed (a header or chunk
// that breaks the grammar, a header over its limit); nothing for a read that timed out, was cut
// off or broke, which gets no reply.
inline std::optional<std::string_view> replyToUnreadable(const boost::beast::error_code& ec) {
  namespace bhttp = boost::beast::http;
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return std::nullopt;
  return ec == bhttp::error::header_limit ? kHeaderTooLargeReply : kBadRequestReply;
}

// The most a refused connection reads and drops after its reply (a header's limit and more).
inline constexpr std::size_t kMostDrained = 4 << 20;

// Answers a request that cannot be read with its plain reply, if it has one, and a request whose
// body was shed for the budget of unfinished requests with 408; the connection is closed
// afterwards either way.
template <class Stream>
boost::asio::awaitable<void> refuseUnreadable(Stream& stream, boost::beast::error_code ec,
                                              bool shed = false) {
  const auto reply = shed ? kRequestTimeoutReply : replyToUnreadable(ec);
  if (!reply)
    co_return;
  expireAt(stream, util::Clock::now() + std::chrono::seconds(1));
  boost::beast::error_code ignored;
  co_await boost::asio::async_write(
      stream, boost::asio::buffer(*reply),
      boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  // A close with unread input makes the kernel answer with a reset, which can destroy the reply
  // before the client has read it: half-close, then drop what the client still sends until it
  // stops, the second is over or kMostDrained bytes are gone, whichever comes first.
  if constexpr (requires { stream.socket().shutdown(boost::asio::socket_base::shutdown_send); }) {
    if (ignored)
      co_return;
    stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
    // Dropped bytes: one buffer per thread serves every connection of it.
    thread_local std::array<char, 16 * 1024> sink;
    for (std::size_t drained = 0; !ignored && drained < kMostDrained;) {
      drained += co_await stream.async_read_some(
          boost::asio::buffer(sink),
          boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
  }
}

// Reads the request header into parser; the read's or the parse's error, if any. The header's
// size (through its blank line) and its number of lines are checked as its bytes arrive, not
// once it is complete: more than the limit of either is refused as a header over its limit
// (header_limit) at the read that crosses it, so a megabyte of tiny fields costs the first read
// and never a parsed field each; so is a field line longer than the parser can keep. Every read
// after the first is charged to holding, and a request that it sheds is refused the same way.
// What follows the header stays in buffer.
template <class Stream>
boost::asio::awaitable<boost::beast::error_code> readHeader(
    Stream& stream, const ServerOptions& options, ReadBuffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::buffer_body, RecyclingAllocator<char>>&
        parser,
    UnfinishedRequests::Holding& holding) {
  namespace bhttp = boost::beast::http;
  std::size_t scanned = 0;    // bytes of buffer looked at so far
  std::size_t lineEnds = 0;   // line feeds among them: the request line's and every field's
  std::size_t lineStart = 0;  // where the line being scanned begins
  for (;;) {
    const char* data = static_cast<const char*>(buffer.data().data());
    const std::size_t size = buffer.size();
    while (scanned < size) {
      const void* feed = std::memchr(data + scanned, '\n', size - scanned);
      if (feed == nullptr) {
        scanned = size;
        break;
      }
      const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - data);
      scanned = at + 1;
      if (lineEnds > 0 && scanned - lineStart > kLongestFieldLine)
        co_return bhttp::error::header_limit;
      lineStart = scanned;
      if (at >= 3 && std::string_view(data + at - 3, 3) == "\r\n\r") {
        // The blank line: the header is complete and parsed in one go, as the parser would. Its
        // size is checked here, whatever pieces it came in (the parser would count the request
        // line apart from the fields when the header arrives whole).
        if (scanned > options.headerLimit)
          co_return bhttp::error::header_limit;
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(data, scanned), ec);
        buffer.consume(used);
        co_return ec;
      }
      if (++lineEnds > options.headerFieldLimit + 1)
        co_return bhttp::error::header_limit;
    }
    if (size >= options.headerLimit || (lineEnds > 0 && size - lineStart > kLongestFieldLine) ||
        !holding.hold(capacityAfterPrepare(buffer, kReadChunk)))
      co_return bhttp::error::header_limit;
    boost::beast::error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(kReadChunk), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    buffer.commit(n);
    if (holding.shed())
      co_return bhttp::error::header_limit;
    if (ec == boost::asio::error::eof)
      co_return buffer.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
    if (ec)
      co_return ec;
  }
}

// Reads the body into request, keeping at most the body limit; the read's error, if any. Each
// read is charged to holding (what the buffer and the body hold), and a request that it sheds
// ends there (with operation_aborted). What waits unparsed in a chunked body (a size line, the
// trailer section) is bounded after each read, before the parser sees it (checkUnendedChunkText).
template <class Stream>
boost::asio::awaitable<boost::beast::error_code> readBody(
    Stream& stream, const ServerOptions& options, ReadBuffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::buffer_body, RecyclingAllocator<char>>&
        parser,
    Request& request, UnfinishedRequests::Holding& holding) {
  namespace bhttp = boost::beast::http;
  std::string& body = request.message.body();
  const std::size_t limit = options.bodyLimit;
  if (const auto length = parser.content_length(); length) {
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, limit)));
  }
  if (parser.chunked()) {
    // Boost 1.81's parser asserts (so a debug build aborts) when a chunked body that begins
    // with its last chunk reaches it in pieces: "0\r\n", then one more byte. Five bytes, the
    // shortest chunked body, are read before it sees any.
    while (buffer.size() < kShortestChunkedBody) {
      boost::beast::error_code ec;
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(kReadChunk), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      buffer.commit(n);
      if (ec)
        co_return ec;
    }
  }
  // Parsed here rather than by Beast's read, which would keep reading into the buffer for as
  // long as a chunk-size line or the trailers go on. A chunk extension or trailer fields that
  // arrive whole get the same bounds as those that wait in the buffer.
  parser.eager(true);
  auto boundExtensions = [](std::uint64_t, std::string_view extensions,
                            boost::beast::error_code& ec) {
    if (extensions.size() > kLongestChunkLine)
      ec = bhttp::error::bad_chunk_extension;
  };
  std::size_t headerFields = 0;
  if (parser.chunked()) {
    parser.on_chunk_header(boundExtensions);
    headerFields =
        static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
  }
  char chunk[kReadChunk];
  bool lineAwaited = false;  // the parser asked for more bytes of a chunk-size line or trailer
  for (;;) {
    if (lineAwaited) {
      const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (const auto refused =
              checkUnendedChunkText(pending, options.headerLimit, options.headerFieldLimit))
        co_return refused;
    }
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    boost::beast::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    const std::size_t got = sizeof chunk - parser.get().body().size;
    if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more)
      co_return ec;
    const std::size_t room = limit - body.size();
    body.append(chunk, std::min(got, room));
    if (got > room) {
      // Longer than any handler may read: keep what fits, stop reading, close after the reply.
      request.bodyTruncated = true;
      co_return boost::beast::error_code();
    }
    if (parser.is_done()) {
      const auto allFields =
          static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
      if (parser.chunked() && allFields - headerFields > options.headerFieldLimit)
        co_return bhttp::error::header_limit;  // too many trailer fields
      co_return boost::beast::error_code();
    }
    if (ec == bhttp::error::need_buffer)
      continue;  // the chunk is full and more bytes wait in the buffer
    lineAwaited = ec == bhttp::error::need_more;
    if (!holding.hold(capacityAfterPrepare(buffer, kReadChunk) + body.size()))
      co_return boost::asio::error::operation_aborted;
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(kReadChunk), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    buffer.commit(n);
    if (holding.shed())
      co_return boost::asio::error::operation_aborted;
    if (ec == boost::asio::error::eof)
      co_return bhttp::error::partial_message;
    if (ec)
      co_return ec;
  }
}

}  // namespace connection_detail

// Serves the requests that arrive on stream, one after the other, until the peer closes it, a
// timeout passes, a reply asks to close or closing is set: reads each request (header and body
// limits of options, its timeouts through the stream's own timer when it has one), runs handler
// and writes the reply. idle is true while the loop waits for the first byte of a request, so a
// shutdown may cancel the stream then. acceptedAt starts the first request's read timeout.
// Errors end the loop quietly; the caller closes the stream afterwards.
template <class Stream>
boost::asio::awaitable<void> serveConnection(Stream& stream, const ServerOptions& options,
                                             const Handler& handler, std::string remoteAddr,
                                             util::Clock::time_point acceptedAt, bool& idle,
                                             const std::atomic<bool>& closing,
                                             UnfinishedRequests* unfinished = nullptr) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  namespace detail = connection_detail;
  using util::Clock;
  // Errors come back as values (redirect_error), never as exceptions.
  constexpr auto kAwait = asio::use_awaitable;

  ReadBuffer buffer;
  std::array<char, detail::kFirstReadBytes> firstBytes;
  std::string replyHead;  // the status line and fields of each reply, its memory reused
  // One request and one reply for the connection's life, blanked before each request: their
  // short texts keep their memory from one request to the next.
  Request request;
  Response response;
  UnfinishedRequests::Holding holding(unfinished, detail::socketOf(stream));
  bool first = true;
  try {
    for (;;) {
      // Wait for the request's first byte: the idle timeout between requests, the read timeout
      // from the accept for the first one. Shutdown closes connections that wait here, unless
      // their next request has begun to arrive.
      if (buffer.size() == 0) {
        detail::expireAt(
            stream, first ? acceptedAt + options.readTimeout : Clock::now() + options.idleTimeout);
        idle = true;
        if (closing.load() && !detail::bytesWaiting(stream))
          break;
        // What the last request left is given back before the wait: an idle connection holds
        // no read buffer and no header fields.
        buffer.shrink_to_fit();
        request.reuse();
        response.reuse();
        beast::error_code ec;
        const std::size_t n = co_await stream.async_read_some(asio::buffer(firstBytes),
                                                              asio::redirect_error(kAwait, ec));
        idle = false;
        if (ec)
          break;  // closed by the peer, idle too long, or shut down
        std::memcpy(buffer.prepare(kReadChunk).data(), firstBytes.data(), n);
        buffer.commit(n);
      } else {
        idle = false;
      }
      const auto requestStart = first ? acceptedAt : Clock::now();
      first = false;
      detail::expireAt(stream, requestStart + options.readTimeout);

      bhttp::request_parser<bhttp::buffer_body, RecyclingAllocator<char>> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
      parser.body_limit(boost::none);  // readBody applies the limit and keeps the first part
      if (const beast::error_code headerError =
              co_await detail::readHeader(stream, options, buffer, parser, holding)) {
        holding.release();
        co_await detail::refuseUnreadable(stream, headerError);
        break;
      }
      const auto writeDeadline = Clock::now() + options.writeTimeout;

      request.reuse();
      // A reply later than the write deadline is dropped, so no work for the request is wanted
      // past it: the request's own deadline begins there (layers may shorten it).
      request.context.setDeadline(writeDeadline);
      request.remoteAddr = remoteAddr;
      if constexpr (requires { stream.socket().native_handle(); })
        request.context.setClientSocket(stream.socket().native_handle());
      if (parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
        beast::error_code ec;
        co_await asio::async_write(stream, asio::buffer(detail::kContinue),
                                   asio::redirect_error(kAwait, ec));
        if (ec)
          break;
      }
      // Most requests have no body: they skip the body reader and its coroutine frame.
      if (!parser.is_done()) {
        if (const beast::error_code bodyError =
                co_await detail::readBody(stream, options, buffer, parser, request, holding)) {
          const bool shed = holding.shed();
          holding.release();
          co_await detail::refuseUnreadable(stream, bodyError, shed);
          break;
        }
      }
      holding.release();
      request.message.base() = std::move(parser.get().base());
      if (buffer.capacity() > detail::kKeptBufferCapacity)
        buffer.shrink_to_fit();

      // The handler's time is bounded by its own layers, not by the read or write limit.
      detail::expireAt(stream, Clock::time_point::max());
      response.reuse();
      // A body sent in chunks while the handler runs gets the header the whole reply would, with
      // Transfer-Encoding in place of Content-Length; HTTP/1.0 and HEAD keep whole bodies.
      const auto writeStreamHead = [&](Response& w, std::string& out) {
        auto& head = w.message();
        head.version(request.message.version());
        head.keep_alive(request.message.keep_alive() && !request.bodyTruncated && !closing.load());
        head.set(bhttp::field::date, detail::httpDate());
        head.set(bhttp::field::transfer_encoding, "chunked");
        detail::appendReplyHead(head, std::string_view(), out);
      };
      ChunkedBodyStream chunked(stream, options.writeTimeout, writeStreamHead);
      if (request.message.version() >= 11 && request.message.method() != bhttp::verb::head)
        response.setBodyStream(&chunked);
      try {
        co_await handler(request, response);
      } catch (const std::exception& fault) {
        // Last resort; the fault-recovery layer normally answers before a fault gets here.
        log::writePlainLine(std::string("http: panic serving ") + remoteAddr + ": " + fault.what());
        if (!response.streamStarted()) {
          response = Response();
          response.writeHeader(500);
        }
      }
      if (response.streamStarted()) {
        // A body cut short ends the connection, so that the client cannot take it for whole.
        if (!response.streamComplete() || !response.message().keep_alive())
          break;
        continue;
      }

      auto& reply = response.message();
      reply.version(request.message.version());
      const bool keepAlive =
          request.message.keep_alive() && !request.bodyTruncated && !closing.load();
      reply.keep_alive(keepAlive);
      const bool head = request.message.method() == bhttp::verb::head;
      const bool lengthOnWire = !head && detail::lengthOnWire(reply);
      if (!lengthOnWire) {
        reply.set(bhttp::field::date, detail::httpDate());
        reply.prepare_payload();
      }
      if (Clock::now() >= writeDeadline)
        break;  // too late: the reply is lost, as promised
      detail::expireAt(stream, writeDeadline);
      beast::error_code writeError;
      if (head) {
        // The reply to HEAD is the header that GET would get, Content-Length included, and never
        // a body: bytes after it would be read as the start of the next reply.
        bhttp::response_serializer<Response::Message::body_type, Response::Fields> serializer(
            reply);
        co_await bhttp::async_write_header(stream, serializer,
                                           asio::redirect_error(kAwait, writeError));
      } else {
        replyHead.clear();
        detail::appendReplyHead(reply, lengthOnWire ? detail::httpDate() : std::string_view(),
                                replyHead);
        const std::array<asio::const_buffer, 2> wire{asio::buffer(replyHead),
                                                     asio::buffer(reply.body())};
        co_await asio::async_write(stream, wire, asio::redirect_error(kAwait, writeError));
      }
      if (writeError || !keepAlive)
        break;
    }
  } catch (const std::exception& fault) {
    log::writePlainLine(std::string("http: connection from ") + remoteAddr + ": " + fault.what());
  }
}

}  // namespace quorvia::http
