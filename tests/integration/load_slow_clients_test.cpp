// Clients that send their request header a byte at a time: the real server cuts each of them at
// its 10-second read limit, and a thousand of them at once do not keep it from serving others,
// even when it was started with the soft limit of open files that most services get.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>

#include "integration/content_fixture.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTricklers = 1000;
// The server's limit for reading a whole request, the header included, from the accept on.
constexpr auto kReadLimit = 10s;
// How long after its limit the test waits for the last cut. It only tells the read limit from
// none at all (a client that keeps sending is never idle, so nothing else would cut it): the
// time from the connect includes the wait for the accept, which for a thousand connections
// at once under a sanitizer on two cores is anything but short.
constexpr auto kCutPatience = 30s;
constexpr auto kTrickleEvery = 500ms;
// Replies to other clients while every trickler still held its connection.
constexpr std::size_t kServedMeanwhile = 10;
constexpr auto kExitTimeout = 30s;

// The soft limit of open files that most systems give a service, and so the server's in this
// test; it must hold the thousand connections all the same.
constexpr rlim_t kServiceDescriptorLimit = 1024;
// This process holds a descriptor per client too.
constexpr rlim_t kTestDescriptorLimit = 2 * kTricklers + 1024;

// Sets the soft limit of open files of this process (and so of the children it starts then).
bool setDescriptorLimit(rlim_t soft, std::string& problem) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    problem = std::strerror(errno);
    return false;
  }
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < soft) {
    problem = "the hard limit of open files is " + std::to_string(limit.rlim_max);
    return false;
  }
  limit.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    problem = std::strerror(errno);
    return false;
  }
  return true;
}

struct Trickler {
  int fd = -1;
  Clock::time_point connectedAt;
  std::optional<Clock::time_point> cutAt;
  std::size_t received = 0;  // bytes the server sent back
};

TEST(LoadSlowClients, TricklingHeadersAreCutAtTheReadLimitWhileOthersAreServed) {
  std::string problem;
  if (!setDescriptorLimit(kTestDescriptorLimit, problem) ||
      !setDescriptorLimit(kServiceDescriptorLimit, problem))
    GTEST_SKIP() << "cannot hold " << kTricklers << " connections: " << problem;
  ContentServer server;  // under the service's limit
  ASSERT_TRUE(setDescriptorLimit(kTestDescriptorLimit, problem)) << problem;
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  std::signal(SIGPIPE, SIG_IGN);  // a send to a connection the server has cut is an error value
  const std::int64_t alice = insertUser(server.db(), "alice");

  std::vector<Trickler> tricklers(kTricklers);
  struct CloseAll {
    std::vector<Trickler>& tricklers;
    ~CloseAll() {
      for (Trickler& t : tricklers)
        if (t.fd >= 0)
          ::close(t.fd);
    }
  } closeAll{tricklers};
  for (Trickler& t : tricklers) {
    // Taken before connecting, so it is never later than the server's accept.
    t.connectedAt = Clock::now();
    t.fd = connectLoopback(server.port());
    ASSERT_GE(t.fd, 0) << std::strerror(errno);
    ASSERT_EQ(::fcntl(t.fd, F_SETFL, O_NONBLOCK), 0);
    const std::string_view start = "GET /v1/health HTTP/1.1\r\nHost: test\r\nX-Slow: ";
    ASSERT_EQ(::send(t.fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
  }
  // Meanwhile other clients are served, one after another, for as long as the tricklers last.
  struct Served {
    int status;
    Clock::time_point at;
  };
  std::atomic<bool> done{false};
  auto others = std::async(std::launch::async, [&] {
    std::vector<Served> served;
    while (!done.load()) {
      served.push_back({request(server.port(), "GET", "/v1/health").status, Clock::now()});
      served.push_back({server.call("GET", "/v1/users/me", alice).status, Clock::now()});
      std::this_thread::sleep_for(100ms);  // pacing, so the others do not crowd the tricklers out
    }
    return served;
  });

  // One more byte on every connection now and then, and note when the server cuts each.
  const auto giveUp = Clock::now() + kReadLimit + kCutPatience;
  auto nextTrickle = Clock::now();
  std::size_t cut = 0;
  while (cut < tricklers.size() && Clock::now() < giveUp) {
    const bool trickle = Clock::now() >= nextTrickle;
    if (trickle)
      nextTrickle += kTrickleEvery;
    std::vector<pollfd> fds;
    for (const Trickler& t : tricklers)
      fds.push_back({t.cutAt ? -1 : t.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 50);
    for (std::size_t i = 0; i < tricklers.size(); ++i) {
      Trickler& t = tricklers[i];
      if (t.cutAt)
        continue;
      bool closed = false;
      if (fds[i].revents != 0) {
        char buffer[4096];
        const ssize_t n = ::recv(t.fd, buffer, sizeof buffer, 0);
        if (n > 0)
          t.received += static_cast<std::size_t>(n);
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }
      if (!closed && trickle)
        closed = ::send(t.fd, "a", 1, 0) < 0 && errno != EAGAIN;
      if (closed) {
        t.cutAt = Clock::now();
        ++cut;
      }
    }
  }
  done = true;
  const std::vector<Served> served = others.get();

  EXPECT_EQ(cut, tricklers.size()) << "connections still held after the read limit";
  auto earliest = Clock::duration::max();
  auto latest = Clock::duration::min();
  auto firstCut = Clock::time_point::max();
  for (const Trickler& t : tricklers) {
    if (!t.cutAt)
      continue;
    const auto lasted = *t.cutAt - t.connectedAt;
    earliest = std::min(earliest, lasted);
    latest = std::max(latest, lasted);
    firstCut = std::min(firstCut, *t.cutAt);
    EXPECT_EQ(t.received, 0u) << "a request cut by the read limit gets no reply";
  }
  // Never before the limit, which runs from the accept.
  EXPECT_GE(earliest, kReadLimit);
  RecordProperty(
      "earliest_cut_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(earliest).count()));
  RecordProperty(
      "latest_cut_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(latest).count()));

  std::size_t whileHeld = 0;
  for (const Served& s : served) {
    EXPECT_EQ(s.status, 200);
    whileHeld += s.at < firstCut ? 1 : 0;
  }
  EXPECT_GE(whileHeld, kServedMeanwhile) << "others were not served while the tricklers held on";
  RecordProperty("served_while_held", static_cast<int>(whileHeld));

  ASSERT_TRUE(server.process().running()) << server.process().describeExit();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitExit(kExitTimeout), 0) << server.process().describeExit();
}

}  // namespace
}  // namespace quorvia::testing::content
