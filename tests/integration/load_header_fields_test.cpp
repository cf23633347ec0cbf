// A thousand connections at once, each sending just under 1 MiB of empty header fields ("a:")
// and withholding the body that the header announces: the real server refuses each of them as a
// header over its limit and grows by less than 100 MB meanwhile; a second such wave needs no more
// memory than the first.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "integration/content_fixture.hpp"
#include "support/flood_client.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 1000;
constexpr int kEmptyFields = 240000;
constexpr long kGrowthBoundKiB = 100 * 1024;
// How far a second wave may peak above the first: the allocator's and the sanitizers' own
// caches; memory kept for each connection would pass it (16 KiB per connection of a wave).
constexpr long kSecondWaveGrowthKiB = 16 * 1024;
constexpr auto kGiveUp = 60s;
constexpr auto kExitTimeout = 30s;
// Each client's send buffer: the bytes in flight stay small, so the test loads the server's
// reading and not the system's socket memory.
constexpr int kClientSendBuffer = 32 * 1024;

using Client = FloodClient;

// What one wave of the flood did: the highest resident set seen while it lasted, and how many
// of its connections the server closed and answered with 431.
struct Wave {
  long peakKiB = 0;
  std::size_t closed = 0;
  std::size_t refused = 0;
};

// kConnections clients connect, then each sends the header of empty fields until the server
// closes it; returns once all are closed, or the growth bound or kGiveUp is passed.
Wave flood(int port, pid_t pid, long baseline) {
  std::string header = "POST /v1/posts HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n";
  for (int i = 0; i < kEmptyFields; ++i)
    header += "a:\r\n";
  header += "\r\n";

  std::vector<Client> clients(kConnections);
  struct CloseAll {
    std::vector<Client>& clients;
    ~CloseAll() {
      for (Client& c : clients)
        if (c.fd >= 0)
          ::close(c.fd);
    }
  } closeAll{clients};
  Wave wave;
  // All connected first, so that the server holds every one of them when the fields come.
  for (Client& c : clients) {
    c.fd = connectLoopback(port);
    EXPECT_GE(c.fd, 0) << std::strerror(errno);
    if (c.fd < 0)
      return wave;
    EXPECT_EQ(
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &kClientSendBuffer, sizeof kClientSendBuffer), 0);
    EXPECT_EQ(::fcntl(c.fd, F_SETFL, O_NONBLOCK), 0);
  }

  const bool peakReset = resetPeakResident(pid);
  wave.peakKiB = residentKiB(pid);
  const auto giveUp = Clock::now() + kGiveUp;
  auto nextSample = Clock::now();
  while (wave.closed < clients.size() && Clock::now() < giveUp &&
         wave.peakKiB - baseline < kGrowthBoundKiB) {
    std::vector<pollfd> fds;
    fds.reserve(clients.size());
    for (const Client& c : clients) {
      const short events = POLLIN | (c.sent < header.size() ? POLLOUT : 0);
      fds.push_back({c.closed ? -1 : c.fd, events, 0});
    }
    ::poll(fds.data(), fds.size(), 50);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      if (c.closed || fds[i].revents == 0)
        continue;
      if ((fds[i].revents & POLLOUT) != 0 && c.sent < header.size()) {
        const ssize_t n = ::send(c.fd, header.data() + c.sent, header.size() - c.sent, 0);
        if (n > 0)
          c.sent += static_cast<std::size_t>(n);
      }
      // A send that failed because the server closed shows here as the end or an error, after
      // what the server wrote before it.
      receiveArrived(c);
      if (c.closed)
        ++wave.closed;
    }
    if (Clock::now() >= nextSample) {
      wave.peakKiB = std::max(wave.peakKiB, residentKiB(pid));
      nextSample = Clock::now() + 100ms;
    }
  }
  if (peakReset)
    wave.peakKiB = std::max(wave.peakKiB, peakResidentKiB(pid));
  for (const Client& c : clients)
    wave.refused += c.reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n") ? 1 : 0;
  return wave;
}

TEST(LoadHeaderFields, ThousandConnectionsOfEmptyFieldsAreRefusedInBoundedMemory) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kNeeded = kConnections + 256;
  if (limit.rlim_cur < kNeeded) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kNeeded)
      GTEST_SKIP() << "the hard limit of open files is " << limit.rlim_max;
    limit.rlim_cur = kNeeded;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
  }
  // Small sanitizer quarantines, as in the bad-input test: freed blocks are then given back
  // instead of looking like growth.
  ContentServer server(
      Environment{{"ASAN_OPTIONS", "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  std::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = server.process().pid();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(request(server.port(), "GET", "/v1/health").status, 200);
  const long baseline = residentKiB(pid);
  ASSERT_GT(baseline, 0);

  // Two waves: the allocator keeps much of what the first one freed for reuse, so what shows
  // memory the server holds on to is the second wave growing past the first.
  std::vector<Wave> waves;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("wave " + std::to_string(i + 1));
    waves.push_back(flood(server.port(), pid, baseline));
    const Wave& wave = waves.back();
    EXPECT_LT(wave.peakKiB - baseline, kGrowthBoundKiB)
        << baseline << " KiB before, " << wave.peakKiB << " at most";
    EXPECT_EQ(wave.closed, static_cast<std::size_t>(kConnections))
        << "connections the server did not close";
    EXPECT_EQ(wave.refused, static_cast<std::size_t>(kConnections))
        << "connections without the 431 reply";
  }
  RecordProperty("rss_kib_baseline", static_cast<int>(baseline));
  RecordProperty("rss_kib_peak", static_cast<int>(waves[0].peakKiB));
  RecordProperty("rss_kib_second_peak", static_cast<int>(waves[1].peakKiB));
  EXPECT_LT(waves[1].peakKiB - waves[0].peakKiB, kSecondWaveGrowthKiB)
      << "the first wave peaked at " << waves[0].peakKiB << " KiB, the second at "
      << waves[1].peakKiB;

  // Still serving, and stopping cleanly.
  EXPECT_EQ(request(server.port(), "GET", "/v1/health").status, 200);
  ASSERT_TRUE(server.process().running()) << server.process().describeExit();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitExit(kExitTimeout), 0) << server.process().describeExit();
}

}  // namespace
}  // namespace quorvia::testing::content
