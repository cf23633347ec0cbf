#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "util/error.hpp"

namespace quorvia::http {

// A reply body that goes out in chunks while the handler makes it, for replies whose size grows
// with the data: the handler appends to out() and calls flush() whenever full() says so, then
// finish(). Memory stays at about one chunk whatever the body's size, and a slow reader holds
// the handler back at the flush. Nothing is sent before the first chunk is full, so a failure up
// to then can still get an ordinary error reply (discard(), then the reply); after it, abort()
// leaves the client a body without its end, which it cannot take for a whole one.
//
// Without a body stream from the connection (a reply to HEAD, or one made without a
// connection), the body is kept whole in the response and written as any other.
class StreamedBody {
 public:
  // Bytes held before they go out as one chunk.
  static constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;

  // The reply's status and Content-Type, set when its header goes out.
  StreamedBody(Response& w, unsigned status, std::string_view contentType);

  std::string& out() { return w_.message().body(); }
  bool full() const { return w_.message().body().size() >= kChunkBytes && w_.bodyStream(); }
  // Whether the header and bytes have gone out.
  bool sent() const { return w_.streamStarted(); }

  // Sends what out() holds as one chunk; the write's failure (the peer gone, or not reading
  // within the write timeout), after which nothing more can be sent.
  boost::asio::awaitable<util::Error> flush();
  // Sends the rest and the end of the body.
  boost::asio::awaitable<util::Error> finish();
  // Forgets what out() holds, before anything was sent, so that another reply can be written.
  void discard();

 private:
  boost::asio::awaitable<util::Error> send(bool last);
  void writeHeader();

  Response& w_;
  unsigned status_;
  std::string_view contentType_;
};

}  // namespace quorvia::http
