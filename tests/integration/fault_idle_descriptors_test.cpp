// Idle keep-alive connections that take up the server's limit of open files: with the limit of
// the running server lowered to 1,024 and 1,200 clients connected and idle after one request
// each, new clients are still served within two seconds, since the longest-idle connections
// give way to them, and failed accepts are logged at most once a second.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "integration/content_fixture.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr rlim_t kServerLimit = 1024;
constexpr int kIdleClients = 1200;
constexpr int kNewClients = 5;
constexpr auto kNewClientBound = 2s;
// How long the idle clients may take to get their one reply each; those that the server closed
// to make room count as done.
constexpr auto kIdleRepliesWithin = 30s;
constexpr auto kExitTimeout = 30s;

struct IdleClient {
  int fd = -1;
  bool sent = false;
  std::string reply;
  bool closed = false;
  bool answered() const { return reply.find("\r\n\r\n") != std::string::npos; }
};

TEST(FaultIdleDescriptors, NewClientsAreServedWhenIdleConnectionsFillTheLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr rlim_t kNeeded = kIdleClients + 256;
  if (own.rlim_cur < kNeeded) {
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kNeeded)
      GTEST_SKIP() << "the hard limit of open files is " << own.rlim_max;
    own.rlim_cur = kNeeded;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0) << std::strerror(errno);
  }
  ContentServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(request(server.port(), "GET", "/v1/health").status, 200);
  // What prlimit(1) does: the running server's limit, soft and hard, lowered from outside.
  const rlimit lowered{kServerLimit, kServerLimit};
  ASSERT_EQ(::prlimit(server.process().pid(), RLIMIT_NOFILE, &lowered, nullptr), 0)
      << std::strerror(errno);

  std::vector<IdleClient> idle(kIdleClients);
  struct CloseAll {
    std::vector<IdleClient>& clients;
    ~CloseAll() {
      for (IdleClient& c : clients)
        if (c.fd >= 0)
          ::close(c.fd);
    }
  } closeAll{idle};
  const auto loadStart = Clock::now();
  for (IdleClient& c : idle) {
    c.fd = connectLoopback(server.port());
    ASSERT_GE(c.fd, 0) << std::strerror(errno);
    ASSERT_EQ(::fcntl(c.fd, F_SETFL, O_NONBLOCK), 0);
  }
  // One request on each, kept alive; then they wait.
  const std::string_view health = "GET /v1/health HTTP/1.1\r\nHost: test\r\n\r\n";
  const auto giveUp = Clock::now() + kIdleRepliesWithin;
  std::size_t done = 0;
  while (done < idle.size() && Clock::now() < giveUp) {
    std::vector<pollfd> fds;
    fds.reserve(idle.size());
    for (const IdleClient& c : idle) {
      const bool waiting = !c.closed && !c.answered();
      fds.push_back({waiting ? c.fd : -1, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
    }
    ::poll(fds.data(), fds.size(), 50);
    done = 0;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      IdleClient& c = idle[i];
      if (fds[i].revents != 0 && !c.sent) {
        c.sent =
            ::send(c.fd, health.data(), health.size(), 0) == static_cast<ssize_t>(health.size());
      } else if (fds[i].revents != 0) {
        char buffer[1024];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0)
          c.reply.append(buffer, static_cast<std::size_t>(n));
        c.closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }
      done += c.closed || c.answered() ? 1 : 0;
    }
  }
  std::size_t answered = 0;
  for (const IdleClient& c : idle)
    answered += c.answered() ? 1 : 0;
  RecordProperty("idle_clients_answered", static_cast<int>(answered));

  // Five new clients, one after the other, each on a connection of its own.
  int servedInTime = 0;
  Clock::duration slowest{};
  for (int i = 0; i < kNewClients; ++i) {
    const auto start = Clock::now();
    HttpConnection conn;
    std::optional<HttpResponse> reply;
    if (conn.connect(server.port()) && conn.send(health, kNewClientBound))
      reply = conn.readResponse(kNewClientBound);
    const auto took = Clock::now() - start;
    slowest = std::max(slowest, took);
    servedInTime += reply && reply->status == 200 && took < kNewClientBound ? 1 : 0;
  }
  const auto loadSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - loadStart).count();
  RecordProperty("new_clients_served_in_time", servedInTime);
  RecordProperty(
      "new_client_slowest_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  EXPECT_EQ(servedInTime, kNewClients);

  // Failed accepts, if there were any, at most a line a second.
  const std::string log = server.process().stderrText();
  std::size_t acceptLines = 0;
  for (auto at = log.find("Accept error"); at != std::string::npos;
       at = log.find("Accept error", at + 1))
    ++acceptLines;
  RecordProperty("accept_error_lines", static_cast<int>(acceptLines));
  EXPECT_LE(acceptLines, static_cast<std::size_t>(loadSeconds) + 1);

  for (IdleClient& c : idle) {
    ::close(c.fd);
    c.fd = -1;
  }
  ASSERT_TRUE(server.process().running()) << server.process().describeExit();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitExit(kExitTimeout), 0) << server.process().describeExit();
}

}  // namespace
}  // namespace quorvia::testing::content
