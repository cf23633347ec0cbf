// Requests that never finish arriving, against the real server: a chunk-size line whose
// extension goes on for hundreds of megabytes is refused after its first bytes, and fifteen
// hundred connections that each hold most of a megabyte of header share one budget, the largest
// shed when it is spent. The resident set stays bounded meanwhile and falls back once the
// clients are gone, and health keeps answering quickly throughout.
//
// The server runs with small AddressSanitizer quarantines, as in the other memory tests: freed
// blocks are then given back instead of looking like growth, so the resident set shows what the
// server holds.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <mutex>

#include "integration/content_fixture.hpp"
#include "support/flood_client.hpp"

namespace quorvia::testing::content {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSmallQuarantines =
    "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
constexpr auto kExitTimeout = 30s;
constexpr auto kSettleTimeout = 10s;
// Each client's send buffer: the bytes in flight stay small, so the test loads the server's
// reading and not the system's socket memory.
constexpr int kClientSendBuffer = 32 * 1024;

// Asks for health on a fresh connection every 100 ms, from its own thread, until it is stopped,
// and notes the slowest answer; an answer that does not come within 5 s counts as that slow.
class HealthProbe {
 public:
  explicit HealthProbe(int port)
      : done_(std::async(std::launch::async, [this, port] { run(port); })) {}
  ~HealthProbe() { stop(); }
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  struct Figures {
    int answered = 0;
    int failed = 0;
    Clock::duration slowest{};
  };
  Figures stop() {
    stopping_ = true;
    if (done_.valid())
      done_.get();
    std::lock_guard lock(mutex_);
    return figures_;
  }

 private:
  void run(int port) {
    constexpr auto kGiveUp = 5s;
    while (!stopping_) {
      const auto start = Clock::now();
      HttpConnection conn;
      std::optional<HttpResponse> reply;
      if (conn.connect(port) && conn.send("GET /v1/health HTTP/1.1\r\nHost: test\r\n\r\n", kGiveUp))
        reply = conn.readResponse(kGiveUp);
      const auto took = Clock::now() - start;
      {
        std::lock_guard lock(mutex_);
        (reply && reply->status == 200 ? figures_.answered : figures_.failed) += 1;
        figures_.slowest = std::max(figures_.slowest, took);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  Figures figures_;  // guarded by mutex_
  std::future<void> done_;
};

int milliseconds(Clock::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Raises this process's soft limit of open files to at least needed; false when the hard limit
// does not allow it.
bool allowDescriptors(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  if (limit.rlim_cur >= needed)
    return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
    return false;
  limit.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Waits up to kSettleTimeout for the resident set of pid to come within bound of baseline;
// gives back where it ended.
long settledResidentKiB(pid_t pid, long baseline, long bound) {
  long settled = residentKiB(pid);
  const auto settleBy = Clock::now() + kSettleTimeout;
  while (settled - baseline >= bound && Clock::now() < settleBy) {
    std::this_thread::sleep_for(100ms);
    settled = residentKiB(pid);
  }
  return settled;
}

TEST(FaultUnfinishedRequests, EndlessChunkExtensionIsRefusedAtOnceInBoundedMemory) {
  constexpr std::size_t kExtensionBytes = std::size_t{300} << 20;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  constexpr long kGrowthBoundKiB = 64 * 1024;
  // What "at once" allows to be sent before the client sees the close: the socket buffers of
  // both ends and the server's first reads, far below the extension.
  constexpr std::size_t kSentBeforeCloseBound = std::size_t{32} << 20;
  constexpr auto kHealthBound = 1s;

  ContentServer server(Environment{{"ASAN_OPTIONS", std::string(kSmallQuarantines)}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  std::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = server.process().pid();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(request(server.port(), "GET", "/v1/health").status, 200);
  const long baseline = residentKiB(pid);
  ASSERT_GT(baseline, 0);
  const bool peakReset = resetPeakResident(pid);

  HealthProbe probe(server.port());
  const int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const timeval sendTimeout{5, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout), 0);
  const std::string start =
      "POST /v1/posts HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n1;";
  ASSERT_EQ(::send(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
  const std::string piece(kPiece, 'e');
  std::size_t sent = 0;
  long peak = baseline;
  bool closed = false;
  while (sent < kExtensionBytes && !closed) {
    const ssize_t n = ::send(fd, piece.data(), piece.size(), 0);
    if (n > 0)
      sent += static_cast<std::size_t>(n);
    closed = n < 0 && errno != EINTR;
    peak = std::max(peak, residentKiB(pid));
  }
  // The reply, if it came before the close reset the connection.
  const timeval receiveTimeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
  char reply[64] = {};
  const ssize_t got = ::recv(fd, reply, sizeof reply - 1, 0);
  ::close(fd);
  const HealthProbe::Figures health = probe.stop();
  if (peakReset)
    peak = std::max(peak, peakResidentKiB(pid));

  RecordProperty("rss_kib_baseline", static_cast<int>(baseline));
  RecordProperty("rss_kib_peak", static_cast<int>(peak));
  RecordProperty("mib_sent_before_close", static_cast<int>(sent >> 20));
  RecordProperty("health_slowest_ms", milliseconds(health.slowest));
  EXPECT_LT(peak - baseline, kGrowthBoundKiB) << baseline << " KiB before, " << peak << " at most";
  EXPECT_TRUE(closed) << "the server read all " << (sent >> 20) << " MiB of extension";
  EXPECT_LT(sent, kSentBeforeCloseBound);
  if (got > 0) {
    EXPECT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  }
  EXPECT_GT(health.answered, 0);
  EXPECT_EQ(health.failed, 0);
  EXPECT_LT(health.slowest, kHealthBound) << milliseconds(health.slowest) << " ms";

  ASSERT_TRUE(server.process().running()) << server.process().describeExit();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitExit(kExitTimeout), 0) << server.process().describeExit();
}

using Client = FloodClient;

TEST(FaultUnfinishedRequests, ManyUnfinishedHeadersShareOneBudget) {
  constexpr int kConnections = 1500;
  // Just under 900 KB of header in fields of 9,400 bytes, within the server's limits of 1 MiB,
  // 100 fields and 64 KiB a field, and never ended by its blank line.
  constexpr int kFields = 95;
  constexpr std::size_t kFieldValue = 9400;
  constexpr long kGrowthBoundKiB = 700 * 1024;
  // Back near the start: the allocator's and the sanitizers' own caches and each I/O thread's
  // cache of read blocks (up to a megabyte a thread), far below the hundreds of megabytes the
  // connections held.
  constexpr long kNearBaselineKiB = 40 * 1024;
  constexpr auto kHealthBound = 1s;
  // The server cuts a request that has not arrived within its read limit of 10 s, which would
  // end the test's load by itself: the test stops sending before that.
  constexpr auto kLoadFor = 8s;
  // The headers go out at an even pace over this time rather than as fast as this process can
  // send them: on a machine of two cores the sending would otherwise take a core from the
  // server, and health would measure the test's client rather than the server.
  constexpr auto kSendOver = 5s;

  ASSERT_TRUE(allowDescriptors(kConnections + 256)) << "cannot hold " << kConnections;
  ContentServer server(Environment{{"ASAN_OPTIONS", std::string(kSmallQuarantines)}});
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  std::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = server.process().pid();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(request(server.port(), "GET", "/v1/health").status, 200);
  const long baseline = residentKiB(pid);
  ASSERT_GT(baseline, 0);
  const bool peakReset = resetPeakResident(pid);

  std::string header = "GET /v1/health HTTP/1.1\r\nHost: test\r\n";
  const std::string value(kFieldValue, 'v');
  for (int i = 0; i < kFields; ++i)
    header += "X-Pad-" + std::to_string(i) + ": " + value + "\r\n";

  std::vector<Client> clients(kConnections);
  struct CloseAll {
    std::vector<Client>& clients;
    ~CloseAll() {
      for (Client& c : clients)
        if (c.fd >= 0)
          ::close(c.fd);
    }
  } closeAll{clients};
  HealthProbe probe(server.port());
  const auto loadEnds = Clock::now() + kLoadFor;
  for (Client& c : clients) {
    c.fd = connectLoopback(server.port());
    ASSERT_GE(c.fd, 0) << std::strerror(errno);
    ASSERT_EQ(
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &kClientSendBuffer, sizeof kClientSendBuffer), 0);
    ASSERT_EQ(::fcntl(c.fd, F_SETFL, O_NONBLOCK), 0);
  }

  long peak = residentKiB(pid);
  auto nextSample = Clock::now();
  const auto sendStart = Clock::now();
  const double totalBytes = static_cast<double>(header.size()) * kConnections;
  std::size_t sentInAll = 0;
  std::size_t finished = 0;  // clients that sent all their header or were closed
  while (finished < clients.size() && Clock::now() < loadEnds) {
    const double due = std::min(1.0, std::chrono::duration<double>(Clock::now() - sendStart) /
                                         std::chrono::duration<double>(kSendOver)) *
                       totalBytes;
    const bool paced = static_cast<double>(sentInAll) >= due;
    std::vector<pollfd> fds;
    fds.reserve(clients.size());
    for (const Client& c : clients) {
      const bool sending = !paced && c.sent < header.size();
      fds.push_back(
          {c.closed ? -1 : c.fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0});
    }
    ::poll(fds.data(), fds.size(), paced ? 10 : 50);
    finished = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      if (!c.closed && fds[i].revents != 0) {
        if ((fds[i].revents & POLLOUT) != 0 && c.sent < header.size()) {
          const ssize_t n = ::send(c.fd, header.data() + c.sent, header.size() - c.sent, 0);
          if (n > 0) {
            c.sent += static_cast<std::size_t>(n);
            sentInAll += static_cast<std::size_t>(n);
          }
        }
        receiveArrived(c);
      }
      finished += c.closed || c.sent == header.size() ? 1 : 0;
    }
    if (Clock::now() >= nextSample) {
      peak = std::max(peak, residentKiB(pid));
      nextSample = Clock::now() + 100ms;
    }
  }
  const HealthProbe::Figures health = probe.stop();
  if (peakReset)
    peak = std::max(peak, peakResidentKiB(pid));
  std::size_t shed = 0;
  std::size_t refused = 0;
  std::size_t held = 0;
  for (const Client& c : clients) {
    shed += c.closed ? 1 : 0;
    refused += c.reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n") ? 1 : 0;
    held += !c.closed && c.sent == header.size() ? 1 : 0;
  }
  RecordProperty("rss_kib_baseline", static_cast<int>(baseline));
  RecordProperty("rss_kib_peak", static_cast<int>(peak));
  RecordProperty("connections_shed", static_cast<int>(shed));
  RecordProperty("shed_with_431", static_cast<int>(refused));
  RecordProperty("headers_held_whole", static_cast<int>(held));
  RecordProperty("health_slowest_ms", milliseconds(health.slowest));
  EXPECT_LT(peak - baseline, kGrowthBoundKiB) << baseline << " KiB before, " << peak << " at most";
  EXPECT_GT(shed, 0u) << "no connection was shed";
  EXPECT_GT(health.answered, 0);
  EXPECT_EQ(health.failed, 0);
  EXPECT_LT(health.slowest, kHealthBound) << milliseconds(health.slowest) << " ms";

  for (Client& c : clients) {
    ::close(c.fd);
    c.fd = -1;
  }
  const long settled = settledResidentKiB(pid, baseline, kNearBaselineKiB);
  RecordProperty("rss_kib_after_close", static_cast<int>(settled));
  EXPECT_LT(settled - baseline, kNearBaselineKiB)
      << baseline << " KiB before, " << settled << " KiB after the connections closed";

  EXPECT_EQ(request(server.port(), "GET", "/v1/health").status, 200);
  ASSERT_TRUE(server.process().running()) << server.process().describeExit();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitExit(kExitTimeout), 0) << server.process().describeExit();
}

}  // namespace
}  // namespace quorvia::testing::content
