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
#include "http/server_options.hpp"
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

// The parser of one request; its body is read through readBody.
using RequestParser =
    boost::beast::http::request_parser<boost::beast::http::buffer_body, RecyclingAllocator<char>>;

// The scan of a request header as its bytes arrive. The header's size (through its blank line)
// and its number of lines are checked as they come, not once it is complete: more than the limit
// of either is refused as a header over its limit (header_limit) at the read that crosses it, so
// a megabyte of tiny fields costs the first read and never a parsed field each; so is a field
// line longer than the parser can keep.
struct HeaderScan {
  std::size_t scanned = 0;    // bytes of buffer looked at so far
  std::size_t lineEnds = 0;   // line feeds among them: the request line's and every field's
  std::size_t lineStart = 0;  // where the line being scanned begins

  // Looks at the bytes of buffer not seen yet. Once the blank line is there the header is parsed
  // into parser and consumed from buffer: then the parse's error, if any. A header over a limit
  // gives header_limit; nothing while more bytes are needed.
  std::optional<boost::beast::error_code> step(ReadBuffer& buffer, const ServerOptions& options,
                                               RequestParser& parser) {
    namespace bhttp = boost::beast::http;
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
        return bhttp::error::header_limit;
      lineStart = scanned;
      if (at >= 3 && std::string_view(data + at - 3, 3) == "\r\n\r") {
        // The blank line: the header is complete and parsed in one go, as the parser would. Its
        // size is checked here, whatever pieces it came in (the parser would count the request
        // line apart from the fields when the header arrives whole).
        if (scanned > options.headerLimit)
          return bhttp::error::header_limit;
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(data, scanned), ec);
        buffer.consume(used);
        return ec;
      }
      if (++lineEnds > options.headerFieldLimit + 1)
        return bhttp::error::header_limit;
    }
    if (size >= options.headerLimit || (lineEnds > 0 && size - lineStart > kLongestFieldLine))
      return bhttp::error::header_limit;
    return std::nullopt;
  }
};

// What a read for more of a request header ends the request with, if anything: a request that
// the read's charge shed is refused as a header over its limit, and a peer that closes before
// the blank line has sent nothing or part of a request.
inline boost::beast::error_code afterHeaderRead(boost::beast::error_code ec,
                                                const ReadBuffer& buffer,
                                                const UnfinishedRequests::Holding& holding) {
  namespace bhttp = boost::beast::http;
  if (holding.shed())
    return bhttp::error::header_limit;
  if (ec == boost::asio::error::eof)
    return buffer.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
  return ec;
}

// Reads the body into request, keeping at most the body limit; the read's error, if any. Each
// read is charged to holding (what the buffer and the body hold), and a request that it sheds
// ends there (with operation_aborted). What waits unparsed in a chunked body (a size line, the
// trailer section) is bounded after each read, before the parser sees it (checkUnendedChunkText).
template <class Stream>
boost::asio::awaitable<boost::beast::error_code> readBody(Stream& stream,
                                                          const ServerOptions& options,
                                                          ReadBuffer& buffer, RequestParser& parser,
                                                          Request& request,
                                                          UnfinishedRequests::Holding& holding) {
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
  // The thread's, not the frame's: a 16 KiB frame is too large for Asio's frame recycling and
  // would be allocated for every request with a body. Nothing yields between the parser's
  // writing into it and its copy into body.
  thread_local std::array<char, kReadChunk> chunk;
  bool lineAwaited = false;  // the parser asked for more bytes of a chunk-size line or trailer
  for (;;) {
    if (lineAwaited) {
      const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (const auto refused =
              checkUnendedChunkText(pending, options.headerLimit, options.headerFieldLimit))
        co_return refused;
    }
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    boost::beast::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more)
      co_return ec;
    const std::size_t room = limit - body.size();
    body.append(chunk.data(), std::min(got, room));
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

// What one connection keeps from one request to the next. The request and the reply are
// blanked before each request: their short texts keep their memory from one to the next.
template <class Stream>
struct ConnectionState {
  ConnectionState(Stream& onStream, const ServerOptions& serverOptions, const std::string& peer,
                  util::Clock::time_point accepted, bool& idleFlag,
                  const std::atomic<bool>& closingFlag, UnfinishedRequests* unfinished)
      : stream(onStream),
        options(serverOptions),
        remoteAddr(peer),
        idle(idleFlag),
        closing(closingFlag),
        acceptedAt(accepted),
        holding(unfinished, socketOf(onStream)) {}

  // Whether the reply may leave the connection open for another request.
  bool keepAlive() const {
    return request.message.keep_alive() && !request.bodyTruncated && !closing.load();
  }

  Stream& stream;
  const ServerOptions& options;
  const std::string& remoteAddr;
  bool& idle;
  const std::atomic<bool>& closing;
  util::Clock::time_point acceptedAt;
  bool first = true;  // no request read yet: the read timeout runs from acceptedAt
  ReadBuffer buffer;
  std::array<char, kFirstReadBytes> firstBytes;
  std::string replyHead;  // the status line and fields of each reply, its memory reused
  Request request;
  Response response;
  UnfinishedRequests::Holding holding;
  // Past it a reply is dropped (from the end of the request header).
  util::Clock::time_point writeDeadline;
};

// Before the wait for a request's first byte: the idle timeout between requests, the read
// timeout from the accept for the first one. What the last request left is given back, so that
// an idle connection holds no read buffer and no header fields. False when shutdown closes the
// connection instead, since its next request has not begun to arrive.
template <class Stream>
bool waitForRequest(ConnectionState<Stream>& c) {
  expireAt(c.stream, c.first ? c.acceptedAt + c.options.readTimeout
                             : util::Clock::now() + c.options.idleTimeout);
  c.idle = true;
  if (c.closing.load() && !bytesWaiting(c.stream))
    return false;
  c.buffer.shrink_to_fit();
  c.request.reuse();
  c.response.reuse();
  return true;
}

// Once the request header is in: the request's fields and its deadline. A reply later than the
// write deadline is dropped, so no work for the request is wanted past it: the request's own
// deadline begins there (layers may shorten it).
template <class Stream>
void beginRequest(ConnectionState<Stream>& c) {
  c.writeDeadline = util::Clock::now() + c.options.writeTimeout;
  c.request.reuse();
  c.request.context.setDeadline(c.writeDeadline);
  c.request.remoteAddr = c.remoteAddr;
  if constexpr (requires { c.stream.socket().native_handle(); })
    c.request.context.setClientSocket(c.stream.socket().native_handle());
}

// Once the whole request is in: its header moves into the request, and a read buffer grown for
// a large request is given back.
template <class Stream>
void endRequest(ConnectionState<Stream>& c, RequestParser& parser) {
  c.holding.release();
  c.request.message.base() = std::move(parser.get().base());
  if (c.buffer.capacity() > kKeptBufferCapacity)
    c.buffer.shrink_to_fit();
}

// The first bytes of a request, read while the connection waited for it, move into the read
// buffer (a block from the thread's cache); false when the wait ended without any: closed by the
// peer, idle too long, or shut down.
template <class Stream>
bool takeFirstBytes(ConnectionState<Stream>& c, std::size_t n, const boost::beast::error_code& ec) {
  c.idle = false;
  if (ec)
    return false;
  std::memcpy(c.buffer.prepare(kReadChunk).data(), c.firstBytes.data(), n);
  c.buffer.commit(n);
  return true;
}

// Reads the rest of a request that has begun to arrive into c.request (its header through
// parser): true when it is there to answer. False ends the connection: the peer closed it or was
// too slow, or the request could not be read (answered with its plain reply, if any). Every read
// is charged to c.holding.
template <class Stream>
boost::asio::awaitable<bool> readRequest(ConnectionState<Stream>& c, RequestParser& parser) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  constexpr auto kAwait = asio::use_awaitable;
  c.idle = false;
  const auto requestStart = c.first ? c.acceptedAt : util::Clock::now();
  c.first = false;
  expireAt(c.stream, requestStart + c.options.readTimeout);
  parser.header_limit(static_cast<std::uint32_t>(c.options.headerLimit));
  parser.body_limit(boost::none);  // readBody applies the limit and keeps the first part

  beast::error_code headerError;
  for (HeaderScan scan;;) {
    if (const auto scanned = scan.step(c.buffer, c.options, parser)) {
      headerError = *scanned;
      break;
    }
    if (!c.holding.hold(capacityAfterPrepare(c.buffer, kReadChunk))) {
      headerError = beast::http::error::header_limit;
      break;
    }
    beast::error_code ec;
    const std::size_t n = co_await c.stream.async_read_some(c.buffer.prepare(kReadChunk),
                                                            asio::redirect_error(kAwait, ec));
    c.buffer.commit(n);
    if ((headerError = afterHeaderRead(ec, c.buffer, c.holding)))
      break;
  }
  if (headerError) {
    c.holding.release();
    co_await refuseUnreadable(c.stream, headerError);
    co_return false;
  }

  beginRequest(c);
  if (parser.get()[beast::http::field::expect] == "100-continue" && !parser.is_done()) {
    beast::error_code ec;
    co_await asio::async_write(c.stream, asio::buffer(kContinue), asio::redirect_error(kAwait, ec));
    if (ec)
      co_return false;
  }
  // Most requests have no body: they skip the body reader and its coroutine frame.
  if (!parser.is_done()) {
    if (const beast::error_code bodyError =
            co_await readBody(c.stream, c.options, c.buffer, parser, c.request, c.holding)) {
      const bool shed = c.holding.shed();
      c.holding.release();
      co_await refuseUnreadable(c.stream, bodyError, shed);
      co_return false;
    }
  }
  endRequest(c, parser);
  co_return true;
}

// The header of a reply whose body is sent in chunks while the handler runs: the header the
// whole reply would get, with Transfer-Encoding in place of Content-Length.
template <class Stream>
void appendStreamHead(const ConnectionState<Stream>& c, Response& w, std::string& out) {
  namespace bhttp = boost::beast::http;
  auto& head = w.message();
  head.version(c.request.message.version());
  head.keep_alive(c.keepAlive());
  head.set(bhttp::field::date, httpDate());
  head.set(bhttp::field::transfer_encoding, "chunked");
  appendReplyHead(head, std::string_view(), out);
}

// Before the handler runs: its time is bounded by its own layers, not by the read or write
// limit. HTTP/1.0 and HEAD keep whole bodies; other replies may stream theirs through chunked.
template <class Stream>
void beginDispatch(ConnectionState<Stream>& c, BodyStream& chunked) {
  expireAt(c.stream, util::Clock::time_point::max());
  c.response.reuse();
  if (c.request.message.version() >= 11 &&
      c.request.message.method() != boost::beast::http::verb::head)
    c.response.setBodyStream(&chunked);
}

// A handler that threw. Last resort; the fault-recovery layer normally answers before a fault
// gets here: a reply not begun yet becomes a plain 500.
template <class Stream>
void answerFault(ConnectionState<Stream>& c, const std::exception& fault) {
  log::writePlainLine(std::string("http: panic serving ") + c.remoteAddr + ": " + fault.what());
  if (!c.response.streamStarted()) {
    c.response = Response();
    c.response.writeHeader(500);
  }
}

// How a whole reply goes on the wire.
enum class ReplyWire {
  lost,        // too late: past the write deadline, the reply is dropped, as promised
  headerOnly,  // the reply to HEAD
  whole,       // c.replyHead, then the body
};

// Completes the handler's reply for the wire (version, keep-alive, Date and Content-Length) and
// sets the write deadline; for a whole reply, its head goes into c.replyHead.
template <class Stream>
ReplyWire prepareReply(ConnectionState<Stream>& c, bool keepAlive) {
  namespace bhttp = boost::beast::http;
  auto& reply = c.response.message();
  reply.version(c.request.message.version());
  reply.keep_alive(keepAlive);
  const bool head = c.request.message.method() == bhttp::verb::head;
  const bool onWire = !head && lengthOnWire(reply);
  if (!onWire) {
    reply.set(bhttp::field::date, httpDate());
    reply.prepare_payload();
  }
  if (util::Clock::now() >= c.writeDeadline)
    return ReplyWire::lost;
  expireAt(c.stream, c.writeDeadline);
  if (head)
    return ReplyWire::headerOnly;
  c.replyHead.clear();
  appendReplyHead(reply, onWire ? httpDate() : std::string_view(), c.replyHead);
  return ReplyWire::whole;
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
  // Errors come back as values (redirect_error), never as exceptions.
  constexpr auto kAwait = asio::use_awaitable;

  detail::ConnectionState<Stream> c(stream, options, remoteAddr, acceptedAt, idle, closing,
                                    unfinished);
  try {
    for (;;) {
      // Waiting for a request's first byte holds no read buffer and no frame of a reader.
      if (c.buffer.size() == 0) {
        if (!detail::waitForRequest(c))
          break;
        beast::error_code ec;
        const std::size_t n = co_await stream.async_read_some(asio::buffer(c.firstBytes),
                                                              asio::redirect_error(kAwait, ec));
        if (!detail::takeFirstBytes(c, n, ec))
          break;
      }
      detail::RequestParser parser;
      if (!co_await detail::readRequest(c, parser))
        break;

      ChunkedBodyStream chunked(stream, options.writeTimeout, [&c](Response& w, std::string& out) {
        detail::appendStreamHead(c, w, out);
      });
      detail::beginDispatch(c, chunked);
      try {
        co_await handler(c.request, c.response);
      } catch (const std::exception& fault) {
        detail::answerFault(c, fault);
      }
      if (c.response.streamStarted()) {
        // A body cut short ends the connection, so that the client cannot take it for whole.
        if (!c.response.streamComplete() || !c.response.message().keep_alive())
          break;
        continue;
      }

      const bool keepAlive = c.keepAlive();
      const detail::ReplyWire wire = detail::prepareReply(c, keepAlive);
      if (wire == detail::ReplyWire::lost)
        break;
      auto& reply = c.response.message();
      beast::error_code writeError;
      if (wire == detail::ReplyWire::headerOnly) {
        // The reply to HEAD is the header that GET would get, Content-Length included, and never
        // a body: bytes after it would be read as the start of the next reply.
        bhttp::response_serializer<Response::Message::body_type, Response::Fields> serializer(
            reply);
        co_await bhttp::async_write_header(stream, serializer,
                                           asio::redirect_error(kAwait, writeError));
      } else {
        const std::array<asio::const_buffer, 2> onWire{asio::buffer(c.replyHead),
                                                       asio::buffer(reply.body())};
        co_await asio::async_write(stream, onWire, asio::redirect_error(kAwait, writeError));
      }
      if (writeError || !keepAlive)
        break;
    }
  } catch (const std::exception& fault) {
    log::writePlainLine(std::string("http: connection from ") + remoteAddr + ": " + fault.what());
  }
}

}  // namespace quorvia::http
