// Bodies sent in chunks while the handler makes them, through the real server on a loopback
// port: the wire form, a body cut short, a slow reader and one that stops reading.

#include "http/streamed_body.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "support/http_client.hpp"

namespace quorvia::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;

constexpr auto kWriteTimeout = 500ms;

// Byte i of every streamed body, so that a reordered or lost chunk shows.
char patternByte(std::size_t i) {
  return static_cast<char>('a' + (i * 7 + i / 1000) % 26);
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = patternByte(i);
  return bytes;
}

// What the streaming handler saw, read by the test once the reply is over.
struct Seen {
  std::mutex mutex;
  std::string error;         // of the last flush or finish that failed
  std::size_t sent = 0;      // bytes handed to flush() or finish() without a failure
  std::size_t mostHeld = 0;  // the largest body buffer the handler had
  bool done = false;         // the handler has returned
};

// "/stream?N" streams N bytes in pieces of 1000 and finishes; "/cut?N" stops after N bytes
// without finishing, as a handler whose rows stop coming does. Anything else: a small whole
// body.
Handler streamingHandler(std::shared_ptr<Seen> seen) {
  return [seen](Request& r, Response& w) -> boost::asio::awaitable<void> {
    const std::string_view target = r.target();
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) {
      w.setHeader("Content-Type", "text/plain");
      w.write("whole");
      co_return;
    }
    const bool cut = r.path() == "/cut";
    const std::size_t size = std::stoull(std::string(target.substr(mark + 1)));
    w.setHeader("X-Kept", "yes");
    StreamedBody body(w, 201, "text/plain");
    util::Error err;
    std::size_t made = 0;
    std::size_t sent = 0;
    while (made < size && !err) {
      const std::size_t piece = std::min<std::size_t>(1000, size - made);
      for (std::size_t i = 0; i < piece; ++i)
        body.out() += patternByte(made + i);
      made += piece;
      {
        std::lock_guard lock(seen->mutex);
        seen->mostHeld = std::max(seen->mostHeld, body.out().capacity());
      }
      if (body.full()) {
        const std::size_t held = body.out().size();
        err = co_await body.flush();
        if (!err)
          sent += held;
      }
    }
    if (!cut && !err) {
      const std::size_t held = body.out().size();
      err = co_await body.finish();
      if (!err)
        sent += held;
    }
    std::lock_guard lock(seen->mutex);
    seen->error = err ? err.text() : "";
    seen->sent = sent;
    seen->done = true;
  };
}

class StreamedBodyTest : public ::testing::Test {
 protected:
  StreamedBodyTest() {
    ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.threads = 1;
    options.writeTimeout = kWriteTimeout;
    server_ = std::make_unique<Server>(options, streamingHandler(seen_));
    serving_ = std::thread([this] { server_->listenAndServe(); });
    while (server_->port() == 0)
      std::this_thread::sleep_for(1ms);
  }
  ~StreamedBodyTest() override {
    server_->shutdown(util::Clock::now() + 5s);
    serving_.join();
  }

  int port() const { return server_->port(); }
  // Waits until the handler has returned; what it saw.
  std::string handlerError() {
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::lock_guard lock(seen_->mutex);
        if (seen_->done || std::chrono::steady_clock::now() > giveUp)
          return seen_->done ? seen_->error : "<handler did not return>";
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

std::string get(std::string_view target, std::string_view version = "1.1") {
  return "GET " + std::string(target) + " HTTP/" + std::string(version) + "\r\nHost: t\r\n\r\n";
}

// Every size arrives whole and in order as a chunked body with the handler's status and fields,
// and the connection then serves the next request: an empty body, one below a chunk, one of
// exactly a chunk and one of many chunks with a part chunk at the end.
TEST_F(StreamedBodyTest, ChunkedBodiesArriveWholeAndTheConnectionGoesOn) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1000}, StreamedBody::kChunkBytes, std::size_t{1234567}}) {
    SCOPED_TRACE(size);
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(port()));
    ASSERT_TRUE(conn.send(get("/stream?" + std::to_string(size)) + get("/")));
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(reply->header("Content-Length"));
    EXPECT_EQ(reply->header("Content-Type"), "text/plain");
    EXPECT_EQ(reply->header("X-Kept"), "yes");
    EXPECT_TRUE(reply->header("Date"));
    EXPECT_EQ(reply->body, pattern(size));
    const auto next = conn.readResponse();
    ASSERT_TRUE(next) << conn.lastError();
    EXPECT_EQ(next->body, "whole");
    EXPECT_EQ(handlerError(), "");
    std::lock_guard lock(seen_->mutex);
    seen_->done = false;
  }
}

// HTTP/1.0 knows no chunks: the same handler's body arrives whole with its length.
TEST_F(StreamedBodyTest, Http10GetsTheWholeBodyWithItsLength) {
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(port()));
  ASSERT_TRUE(conn.send(get("/stream?200000", "1.0")));
  const auto reply = conn.readResponse();
  ASSERT_TRUE(reply) << conn.lastError();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->header("Content-Length"), "200000");
  EXPECT_FALSE(reply->header("Transfer-Encoding"));
  EXPECT_EQ(reply->body, pattern(200000));
}

// A body that stops before its end never gets the last chunk, and the connection closes, so
// the client cannot take it for a whole one.
TEST_F(StreamedBodyTest, ABodyCutShortEndsWithoutItsLastChunk) {
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(port()));
  ASSERT_TRUE(conn.send(get("/cut?300000") + get("/")));
  EXPECT_FALSE(conn.readResponse(10s)) << "a cut body was read as a whole reply";
  EXPECT_TRUE(conn.closedByPeer(10s));
}

// A reader that takes the body slowly gets all of it, while the handler holds about one chunk.
TEST_F(StreamedBodyTest, ASlowReaderGetsEverythingWhileTheHandlerHoldsOneChunk) {
  constexpr std::size_t kSize = 3'000'000;
  HttpConnection conn;
  ASSERT_TRUE(conn.connect(port()));
  ASSERT_TRUE(conn.send(get("/stream?" + std::to_string(kSize))));
  // Waiting a while before reading fills the socket buffers: from then on the handler waits.
  std::this_thread::sleep_for(kWriteTimeout / 2);
  const auto reply = conn.readResponse();
  ASSERT_TRUE(reply) << conn.lastError();
  EXPECT_EQ(reply->body.size(), kSize);
  EXPECT_TRUE(reply->body == pattern(kSize));
  EXPECT_EQ(handlerError(), "");
  std::lock_guard lock(seen_->mutex);
  EXPECT_LE(seen_->mostHeld, 2 * StreamedBody::kChunkBytes);
}

// A reader that stops reading is cut at the write timeout: the handler's flush fails (it can
// let go of what it holds), having sent no more than the socket buffers take, and the server
// serves others meanwhile and afterwards.
TEST_F(StreamedBodyTest, AStoppedReaderIsCutAtTheWriteTimeout) {
  constexpr std::size_t kEndless = std::size_t{1} << 32;
  HttpConnection stopped;
  ASSERT_TRUE(stopped.connect(port()));
  ASSERT_TRUE(stopped.send(get("/stream?" + std::to_string(kEndless))));
  HttpConnection other;
  ASSERT_TRUE(other.connect(port()));
  ASSERT_TRUE(other.send(get("/")));
  const auto meanwhile = other.readResponse();
  ASSERT_TRUE(meanwhile) << other.lastError();
  EXPECT_EQ(meanwhile->body, "whole");

  EXPECT_NE(handlerError().find("writing the reply"), std::string::npos);
  {
    std::lock_guard lock(seen_->mutex);
    // Loopback socket buffers hold a few MiB at most.
    EXPECT_LT(seen_->sent, std::size_t{64} << 20);
    EXPECT_LE(seen_->mostHeld, 2 * StreamedBody::kChunkBytes);
  }
  EXPECT_TRUE(stopped.closedByPeer(10s));
  HttpConnection after;
  ASSERT_TRUE(after.connect(port()));
  ASSERT_TRUE(after.send(get("/")));
  const auto reply = after.readResponse();
  ASSERT_TRUE(reply) << after.lastError();
  EXPECT_EQ(reply->body, "whole");
}

}  // namespace
}  // namespace quorvia::http
