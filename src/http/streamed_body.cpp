/*
 * Sends a reply body in pieces, with the response's own body string as the buffer. flush() and
 * finish() both go through send(), which writes the header first. Without a body stream the text
 * stays in the response.
 */
#include "http/streamed_body.hpp"

#include "http/body_stream.hpp"

namespace quorvia::http {

// contentType is kept as a view, so its characters must live until the header is written.
StreamedBody::StreamedBody(Response& w, unsigned status, std::string_view contentType)
    : w_(w), status_(status), contentType_(contentType) {}

void StreamedBody::writeHeader() {
  if (w_.headerWritten())
    return;
  w_.setHeader("Content-Type", contentType_);
  w_.writeHeader(status_);
}

boost::asio::awaitable<util::Error> StreamedBody::send(bool last) {
  writeHeader();
  std::string& body = w_.message().body();
  const boost::beast::error_code ec = co_await w_.bodyStream()->send(w_, body, last);
  // Counted either way: bytes of a failed write may have gone out in part.
  w_.markStreamed(body.size(), last && !ec);
  // Emptied after a failure too, but only once markStreamed() has its size.
  body.clear();
  if (ec)
    co_return util::Error::New("writing the reply: " + ec.message());
  co_return util::Error();
}

boost::asio::awaitable<util::Error> StreamedBody::flush() {
  if (w_.bodyStream() == nullptr)
    co_return util::Error();
  co_return co_await send(false);
}

boost::asio::awaitable<util::Error> StreamedBody::finish() {
  if (w_.bodyStream() == nullptr) {
    writeHeader();
    co_return util::Error();
  }
  co_return co_await send(true);
}

void StreamedBody::discard() {
  w_.message().body().clear();
}

}  // namespace quorvia::http
