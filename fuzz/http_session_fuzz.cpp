// Whole requests through the server's request handling: the input, after its first byte, is the
// byte stream of one connection, served by serveConnection (the server's own request loop) over
// an in-memory stream, into the real route table of mount() with its middleware; the stores,
// mailer and authenticator are the in-memory stand-ins of fuzz/support. The first byte picks
// how many bytes each read gets (bits 0-2: all there are, or 1, 3, 16 or 200) and whether the
// header, header field and body limits are small ones (bit 3), so that small inputs reach them.
//
// Beyond "no crash": what comes back is a well-formed sequence of HTTP replies: one complete
// reply per request that reached the handler (a reply to HEAD without body bytes), in order,
// each in the request's HTTP version and with a Date, optionally preceded by "100 Continue",
// nothing after a reply that closes the connection, and at the end, for a request that could not
// be read, at most a 100 Continue and one 400 or 431.

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "fuzz/support/app.hpp"
#include "fuzz/support/check.hpp"
#include "http/serve_connection.hpp"

namespace {

using namespace quorvia;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// What the server handed to the handler, in order.
struct Seen {
  bool head = false;
  unsigned version = 11;
};

std::vector<Seen>& seen() {
  static std::vector<Seen> requests;
  return requests;
}

const http::Handler& handler() {
  static const auto app = fuzz::newApp();
  static const http::Handler mux = app->mount();
  static const http::Handler recording = [](http::Request& r,
                                            http::Response& w) -> boost::asio::awaitable<void> {
    seen().push_back({r.message.method() == bhttp::verb::head, r.message.version()});
    co_await mux(r, w);
  };
  return recording;
}

http::ServerOptions options(bool small) {
  http::ServerOptions o;
  if (small) {
    o.headerLimit = 512;
    o.headerFieldLimit = 8;
    o.bodyLimit = 64 + 2;
  }
  return o;
}

// Feeds the bytes to the server as one connection that the client half-closes after them, and
// gives back what the server wrote.
std::string serve(std::string_view input, std::size_t readSize, bool small) {
  boost::asio::io_context io;
  beast::test::stream server(io);
  beast::test::stream client(io);
  server.connect(client);
  server.append(input);
  server.close_remote();
  if (readSize != 0)
    server.read_size(readSize);

  const http::ServerOptions o = options(small);
  bool idle = true;
  const std::atomic<bool> closing{false};
  std::exception_ptr fault;
  const std::string remoteAddr = "192.0.2.1:40000";
  boost::asio::co_spawn(
      io,
      http::serveConnection(server, o, handler(), remoteAddr, util::Clock::now(), idle, closing),
      [&](std::exception_ptr e) { fault = e; });
  io.run();
  FUZZ_CHECK(!fault, "a fault escaped the connection's loop");
  return std::string(client.str());
}

void checkReplies(std::string_view out) {
  const std::vector<Seen>& requests = seen();
  std::size_t finals = 0;
  bool continued = false;
  bool closed = false;
  while (!out.empty()) {
    FUZZ_CHECK(!closed, "bytes after a reply that closed the connection");
    const bool extra = finals >= requests.size();
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    parser.eager(true);
    if (!extra && requests[finals].head)
      parser.skip(true);
    beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
    if (ec == bhttp::error::need_more || (!ec && !parser.is_done())) {
      // Only a reply whose body ends with the connection may be open here.
      FUZZ_CHECK(used == out.size() || ec, "the reply parser stopped early");
      ec = {};
      parser.put_eof(ec);
      FUZZ_CHECK(!ec, "an incomplete reply: " + ec.message() + ": " + std::string(out));
      out = {};
    } else {
      FUZZ_CHECK(!ec, "a malformed reply: " + ec.message() + ": " + std::string(out));
      out.remove_prefix(used);
    }
    const auto& reply = parser.get();
    const unsigned status = reply.result_int();
    if (status == 100) {
      // A request whose body never came in full, or came malformed, got its 100 Continue and at
      // most the 400 below.
      FUZZ_CHECK(!continued, "a second 100 Continue");
      continued = true;
      continue;
    }
    continued = false;
    if (extra) {
      FUZZ_CHECK(status == 400 || status == 431,
                 "a reply without a request: " + std::to_string(status));
      FUZZ_CHECK(out.empty(), "bytes after the reply to an unreadable request");
      return;
    }
    FUZZ_CHECK(status >= 200 && status <= 599, std::to_string(status));
    FUZZ_CHECK(reply.version() == requests[finals].version, "a reply in another HTTP version");
    FUZZ_CHECK(reply.count(bhttp::field::date) == 1, "a reply without a Date");
    closed = !reply.keep_alive();
    ++finals;
  }
  FUZZ_CHECK(finals == requests.size(), "a request that reached the handler got no reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // Mostly whole reads; reads of a few bytes cost many turns of the loop.
  static constexpr std::array<std::size_t, 8> kReadSizes = {0, 0, 0, 0, 1, 3, 16, 200};
  const std::size_t readSize = kReadSizes[data[0] & 7];
  const bool small = (data[0] & 8) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  seen().clear();
  const std::string out = serve(input, readSize, small);
  checkReplies(out);
  return 0;
}
