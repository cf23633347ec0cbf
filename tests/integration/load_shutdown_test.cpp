// SIGTERM while the real server is busy: requests waiting on the database, requests whose body
// is still arriving, and a stream of requests on kept-alive connections. Every request that had
// been sent whole before the signal gets its complete reply, and the process ends with status 0.

#include <algorithm>
#include <csignal>
#include <mutex>

#include "integration/content_fixture.hpp"
#include "support/sql_session.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kExitTimeout = 30s;
constexpr int kWaitingOnDatabase = 6;
constexpr int kSendingBody = 4;
constexpr int kStreams = 32;

std::string requestText(std::string_view method, std::string_view target, const std::string& token,
                        std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token + "\r\n";
  if (!body.empty())
    text +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

// One request of a stream: when it had been sent whole, and what came back (nullopt when the
// connection ended without a complete reply).
struct Sent {
  Clock::time_point sentAt;
  std::optional<HttpResponse> reply;
  std::string error;
};

// Requests one after another on a kept-alive connection, a new connection whenever the server
// closes one, until the server refuses to connect.
class Stream {
 public:
  Stream(int port, std::string request) : port_(port), request_(std::move(request)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Stream() {
    stop_ = true;  // when a failed assertion left the server running
    join();
  }
  // Waits until the server has refused a connection.
  void join() {
    if (thread_.joinable())
      thread_.join();
  }
  std::vector<Sent> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void run() {
    HttpConnection conn;
    while (!stop_.load()) {
      if (!conn.isOpen() && !conn.connect(port_))
        return;  // refused: the listener is closed
      if (!conn.send(request_)) {
        conn.close();
        continue;
      }
      Sent one{Clock::now(), std::nullopt, {}};
      one.reply = conn.readResponse();
      if (!one.reply)
        one.error = conn.lastError();
      const bool closes = !one.reply || one.reply->header("Connection") == "close";
      {
        const std::lock_guard lock(mutex_);
        sent_.push_back(std::move(one));
      }
      if (closes)
        conn.close();
    }
  }

  int port_;
  std::string request_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::thread thread_;
};

TEST(LoadShutdown, EveryRequestSentBeforeSigtermIsAnsweredAndTheExitStatusIsZero) {
  ContentServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  const std::int64_t alice = insertUser(server.db(), "alice");
  const std::int64_t post = insertPost(server.db(), alice);
  const std::string token = accessToken(alice);

  // Requests that wait on the database: the post they read is locked by the test.
  SqlSession locker(server.db().url());
  SqlSession watcher(server.db().url());
  ASSERT_TRUE(locker.exec("BEGIN"));
  ASSERT_TRUE(locker.exec("LOCK TABLE posts IN ACCESS EXCLUSIVE MODE"));
  std::vector<HttpConnection> waiting(kWaitingOnDatabase);
  for (auto& conn : waiting) {
    ASSERT_TRUE(conn.connect(server.port()));
    ASSERT_TRUE(conn.send(requestText("GET", "/v1/posts/" + std::to_string(post), token)));
  }
  const auto giveUp = Clock::now() + 20s;
  std::optional<std::string> blocked;
  while (blocked != std::to_string(kWaitingOnDatabase) && Clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
    blocked = watcher.queryValue(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock'");
  }
  ASSERT_EQ(blocked, std::to_string(kWaitingOnDatabase));

  // Requests whose body is half there when the signal comes.
  const std::string body = R"({"title":"Late","content":"It arrives after the signal"})";
  const std::string whole = requestText("POST", "/v1/posts", token, body);
  const std::size_t firstPart = whole.size() - body.size() / 2;
  std::vector<HttpConnection> sending(kSendingBody);
  for (auto& conn : sending) {
    ASSERT_TRUE(conn.connect(server.port()));
    ASSERT_TRUE(conn.send(std::string_view(whole).substr(0, firstPart)));
  }

  // Streams of quick requests, half of them reading the database.
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i)
    streams.push_back(std::make_unique<Stream>(
        server.port(), requestText("GET", i % 2 ? "/v1/users/me" : "/v1/health", token)));
  // The signal comes once every stream is under way, however long their threads took to start.
  const auto underWay = [&] {
    return std::all_of(streams.begin(), streams.end(),
                       [](const auto& stream) { return stream->sent().size() >= 2; });
  };
  const auto streamsGiveUp = Clock::now() + 20s;
  while (!underWay() && Clock::now() < streamsGiveUp)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(underWay()) << "the streams of requests did not get going";

  const auto signalled = Clock::now();
  ASSERT_TRUE(server.process().sendSignal(SIGTERM));
  ASSERT_TRUE(server.process().waitForStderr("shutting down server", 10s));
  for (auto& conn : sending)
    EXPECT_TRUE(conn.send(std::string_view(whole).substr(firstPart)));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.process().running()) << "the stop did not wait for the requests";
  ASSERT_TRUE(locker.exec("COMMIT"));

  for (auto& conn : waiting) {
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->header("Connection"), "close");
  }
  for (auto& conn : sending) {
    const auto reply = conn.readResponse();
    ASSERT_TRUE(reply) << conn.lastError();
    EXPECT_EQ(reply->status, 201) << reply->body;
    EXPECT_EQ(reply->header("Connection"), "close");
  }
  EXPECT_EQ(server.process().waitExit(kExitTimeout), 0) << server.process().describeExit();
  EXPECT_TRUE(server.process().waitForStderr("server has been shutdown", 1s));

  std::size_t before = 0;
  for (auto& stream : streams) {
    stream->join();
    for (const Sent& one : stream->sent()) {
      if (one.sentAt >= signalled)
        continue;
      ++before;
      ASSERT_TRUE(one.reply)
          << "a request sent "
          << std::chrono::duration_cast<std::chrono::microseconds>(signalled - one.sentAt).count()
          << " us before the signal got no reply: " << one.error;
      EXPECT_EQ(one.reply->status, 200) << one.reply->body;
    }
  }
  EXPECT_GT(before, static_cast<std::size_t>(kStreams));
  RecordProperty("requests_before_signal", static_cast<int>(before));
}

}  // namespace
}  // namespace quorvia::testing::content
