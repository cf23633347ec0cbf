// The request loop's header limits over an in-memory connection, with the bytes arriving whole,
// a few at a time and one by one: a header at its field or size limit is served, one over
// either gets the 431 reply and the connection closes, wherever the reads cut the header. The
// same holds for one field too long for the parser to keep, and for the trailer section of a
// chunked body; a chunk-size line over its bound gets 400.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <string>
#include <vector>

#include "http/serve_connection.hpp"

namespace quorvia::http {
namespace {

constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

// The replies that the request loop writes for input, read readSize bytes at a time (0: all
// there are), and how many requests reached the handler.
struct Served {
  std::string out;
  int handled = 0;
};

Served serve(const std::string& input, std::size_t readSize, const ServerOptions& options) {
  boost::asio::io_context io;
  boost::beast::test::stream server(io);
  boost::beast::test::stream client(io);
  server.connect(client);
  server.append(input);
  server.close_remote();
  if (readSize != 0)
    server.read_size(readSize);
  Served served;
  const Handler handler = [&](Request&, Response& w) -> boost::asio::awaitable<void> {
    ++served.handled;
    w.write("ok");
    co_return;
  };
  bool idle = true;
  const std::atomic<bool> closing{false};
  boost::asio::co_spawn(
      io,
      serveConnection(server, options, handler, "192.0.2.1:1", util::Clock::now(), idle, closing),
      boost::asio::detached);
  io.run();
  served.out = std::string(client.str());
  return served;
}

// A GET with fields fields in all (Host among them), each of fieldSize bytes with its CRLF.
std::string getWithFields(int fields, std::size_t fieldSize = 4) {
  std::string request = "GET /x HTTP/1.1\r\nHost: t\r\n";
  const std::string value(fieldSize - 4, 'v');
  for (int i = 1; i < fields; ++i)
    request += "a:" + value + "\r\n";
  return request + "\r\n";
}

TEST(HeaderLimits, AtTheLimitIsServedAndOverItIsRefusedWhereverTheReadsCut) {
  ServerOptions options;
  options.headerFieldLimit = 10;
  options.headerLimit = 1024;
  // getWithFields(2, n) is 28 + n bytes long.
  const std::size_t lastFieldAtTheLimit = 1024 - 28;
  struct Case {
    std::string name;
    std::string input;
    int handled;   // requests that reached the handler
    bool refused;  // the output ends with the 431 reply
  };
  const std::vector<Case> cases = {
      {"fields at the limit", getWithFields(10), 1, false},
      {"one field over the limit", getWithFields(11), 0, true},
      {"a quarter million empty fields", getWithFields(250000), 0, true},
      {"at the limit, then over it on the same connection", getWithFields(10) + getWithFields(11),
       1, true},
      {"bytes at the limit", getWithFields(2, lastFieldAtTheLimit), 1, false},
      {"one byte over the limit", getWithFields(2, lastFieldAtTheLimit + 1), 0, true},
  };
  for (const Case& c : cases) {
    for (const std::size_t readSize : {std::size_t{0}, std::size_t{3}, std::size_t{1}}) {
      if (readSize == 1 && c.input.size() > 100000)
        continue;  // a byte at a time costs a turn of the loop each
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(readSize));
      const Served served = serve(c.input, readSize, options);
      EXPECT_EQ(served.handled, c.handled);
      EXPECT_EQ(served.out.ends_with(kTooLarge), c.refused) << served.out;
      if (c.handled > 0) {
        EXPECT_TRUE(served.out.starts_with("HTTP/1.1 200 OK\r\n")) << served.out;
      }
    }
  }
}

// A chunked POST whose body is one chunk "a" with the given chunk-size line extension, then the
// last chunk and the given trailer fields.
std::string chunkedPost(const std::string& extension, const std::string& trailer = {}) {
  return "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1" + extension +
         "\r\na\r\n0\r\n" + trailer + "\r\n";
}

// count fields "X-<i>: <value>" of valueSize bytes each.
std::string fields(int count, std::size_t valueSize) {
  std::string text;
  const std::string value(valueSize, 'v');
  for (int i = 0; i < count; ++i)
    text += "X-" + std::to_string(i) + ": " + value + "\r\n";
  return text;
}

TEST(HeaderLimits, EverySizeRefusalOfHeaderOrChunkedBodyIsAnsweredAndCloses) {
  const ServerOptions options;  // the server's own limits: 1 MiB and 100 fields
  const std::string get = "GET /x HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    std::string name;
    std::string input;
    int status;  // 200 when served, else the refusal
  };
  const std::vector<Case> cases = {
      {"a field value of 60,000 bytes", get + fields(1, 60000) + "\r\n", 200},
      {"a bearer token of 700 KB",
       get + "Authorization: Bearer " + std::string(700000, 't') + "\r\n\r\n", 431},
      {"a field value of 64 KiB", get + fields(1, 65536) + "\r\n", 431},
      {"a field name of 70,000 bytes", get + std::string(70000, 'n') + ": v\r\n\r\n", 431},
      {"101 fields", get + fields(100, 1) + "\r\n", 431},
      {"20 fields of 60,000 bytes", get + fields(20, 60000) + "\r\n", 431},
      {"a short chunk extension", chunkedPost(";name=value"), 200},
      {"a chunk extension of 8 KiB", chunkedPost(";" + std::string(8192, 'e')), 400},
      {"a last chunk with an extension of 8 KiB",
       "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0;" +
           std::string(8192, 'e') + "\r\n\r\n",
       400},
      {"a chunk-size line of 1 MiB that never ends",
       "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(std::size_t{1} << 20, 'e'),
       400},
      {"a few trailer fields", chunkedPost("", fields(3, 10)), 200},
      {"100 trailer fields", chunkedPost("", fields(100, 1)), 200},
      {"101 trailer fields", chunkedPost("", fields(101, 1)), 431},
      {"a trailer field of 64 KiB", chunkedPost("", fields(1, 65536)), 431},
      {"20 trailer fields of 60,000 bytes", chunkedPost("", fields(20, 60000)), 431},
  };
  for (const Case& c : cases) {
    for (const std::size_t readSize : {std::size_t{0}, std::size_t{7}}) {
      if (readSize != 0 && c.input.size() > 100000)
        continue;  // a few bytes at a time cost a turn of the loop each
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(readSize));
      const Served served = serve(c.input, readSize, options);
      EXPECT_EQ(served.handled, c.status == 200 ? 1 : 0);
      EXPECT_TRUE(served.out.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
          << served.out.substr(0, 200);
      if (c.status != 200) {
        EXPECT_NE(served.out.find("\r\nConnection: close\r\n"), std::string::npos) << served.out;
      }
    }
  }
}

}  // namespace
}  // namespace quorvia::http
