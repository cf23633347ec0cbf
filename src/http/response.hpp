#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

namespace quorvia::http {

// The reply a handler builds. It is kept whole in memory and written by the connection when the
// handler returns. Like a streaming writer it has a moment when the status is "sent": the first
// writeHeader() or write(); later status changes are ignored.
class Response {
 public:
  using Message = boost::beast::http::response<boost::beast::http::string_body>;

  Response() { message_.result(boost::beast::http::status::ok); }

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

  bool headerWritten() const { return headerWritten_; }
  unsigned status() const { return message_.result_int(); }
  std::size_t bodyBytes() const { return message_.body().size(); }

  Message& message() { return message_; }
  const Message& message() const { return message_; }

 private:
  Message message_;
  bool headerWritten_ = false;
};

}  // namespace quorvia::http
