#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/recycling_allocator.hpp"

namespace quorvia::http {

class BodyStream;

// The reply a handler builds. It is kept whole in memory and written by the connection when the
// handler returns, unless the handler sends its body in chunks while it runs (StreamedBody, for
// bodies whose size grows with the data). Like a streaming writer it has a moment when the
// status is "sent": the first writeHeader() or write(); later status changes are ignored.
class Response {
 public:
  // Header fields in recycled blocks (RecycledBlocks): a reply's fields need no malloc.
  using Fields = boost::beast::http::basic_fields<RecyclingAllocator<char>>;
  using Message = boost::beast::http::response<boost::beast::http::string_body, Fields>;

  Response() { message_.result(boost::beast::http::status::ok); }

  // Makes this the blank reply of a connection's next request, keeping the memory of a small
  // body so that the next reply need not allocate it again.
  void reuse() {
    constexpr std::size_t kKeptBodyCapacity = std::size_t{4} * 1024;
    std::string& body = message_.body();
    if (body.capacity() > kKeptBodyCapacity)
      std::string().swap(body);
    else
      body.clear();
    message_.base() = Message::header_type();
    message_.result(boost::beast::http::status::ok);
    headerWritten_ = false;
    bodyStream_ = nullptr;
    streamed_ = Streamed::no;
    streamedBytes_ = 0;
  }

  void setHeader(std::string_view name, std::string_view value) { message_.set(name, value); }
  void addHeader(std::string_view name, std::string_view value) { message_.insert(name, value); }
  std::string_view header(std::string_view name) const {
    const auto it = message_.find(name);
    return it == message_.end() ? std::string_view() : std::string_view(it->value());
  }

  void writeHeader(unsigned status) {
    if (headerWritten_)
      return;
    headerWritten_ = true;
    message_.result(status);
  }
  void write(std::string_view bytes) {
    writeHeader(200);
    message_.body().append(bytes);
  }
  // The body, for writing that appends to it in place (an encoder's output), without a copy;
  // like write(), it marks the status sent.
  std::string& bodyToAppend() {
    writeHeader(200);
    return message_.body();
  }

  bool headerWritten() const { return headerWritten_; }
  unsigned status() const { return message_.result_int(); }
  // The body's size: what is still in memory and what went out in chunks.
  std::size_t bodyBytes() const { return message_.body().size() + streamedBytes_; }

  // How the connection sends a body in chunks during the handler; null when the body can only
  // be kept whole (a reply to HEAD, or one made without a connection). Set per request.
  void setBodyStream(BodyStream* stream) { bodyStream_ = stream; }
  BodyStream* bodyStream() const { return bodyStream_; }
  // Whether the header and part of the body went out while the handler ran, and whether the
  // body's end went out too; a stream that began and did not end leaves the client a cut reply,
  // and the connection closes.
  bool streamStarted() const { return streamed_ != Streamed::no; }
  bool streamComplete() const { return streamed_ == Streamed::complete; }
  void markStreamed(std::size_t bytes, bool complete) {
    streamedBytes_ += bytes;
    streamed_ = complete ? Streamed::complete : Streamed::open;
  }

  Message& message() { return message_; }
  const Message& message() const { return message_; }

 private:
  enum class Streamed { no, open, complete };

  Message message_;
  bool headerWritten_ = false;
  BodyStream* bodyStream_ = nullptr;
  Streamed streamed_ = Streamed::no;
  std::size_t streamedBytes_ = 0;
};

}  // namespace quorvia::http
