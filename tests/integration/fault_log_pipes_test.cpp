// The server's logs when whoever reads its standard output and standard error stops reading:
// requests are still answered, and the lines that could not be kept are counted and told.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = 20s;
// A health request waiting longer than this counts as stalled.
constexpr auto kProbeTimeout = 2s;
// Client text in a log line is cut to 256 bytes, and invalid UTF-8 in it is escaped four bytes
// per byte: a target and a request id of these take about 2 KB of each access line, so the
// health requests below write more than the buffered writer keeps pending (8 MiB) plus a pipe's
// buffer. The refusals' lines on standard error, cut and sampled, stay far below that.
const std::string kPadding(300, '\xFF');
constexpr int kRefusedRequests = 150;
constexpr int kHealthRequests = 6000;
constexpr int kFloodThreads = 4;

// Everything read from a pipe, by a thread of its own, from the moment start() is called.
class PipeDrain {
 public:
  explicit PipeDrain(int fd) : fd_(fd) {}
  ~PipeDrain() {
    if (thread_.joinable())
      thread_.join();
  }
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;

  // Reads until text holds needle; false after timeout. For the start-up lines, before the
  // reader stops.
  bool readUntil(std::string_view needle, Clock::duration timeout) {
    const auto giveUp = Clock::now() + timeout;
    while (text().find(needle) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0 || !readOnce())
        return false;
    }
    return true;
  }
  // Waits for the end of the pipe (the writer's exit), after start().
  void join() { thread_.join(); }
  // Reads everything from now until the end of the pipe.
  void start() {
    thread_ = std::thread([this] {
      while (readOnce()) {
      }
    });
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  bool readOnce() {
    char buffer[1 << 16];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    std::lock_guard lock(mutex_);
    text_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  const int fd_;
  mutable std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

// One request on a connection of its own; the status, or 0 when none came within timeout.
int statusOf(int port, const std::string& target, Clock::duration timeout) {
  HttpConnection connection;
  if (!connection.connect(port))
    return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (!connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ms))
    return 0;
  const auto response = connection.readResponse(ms);
  return response ? response->status : 0;
}

struct DropReport {
  std::int64_t count = 0;
  std::int64_t total = 0;
};

// The "log lines dropped" lines of one log ("structured" or "access"), in order.
std::vector<DropReport> dropReports(const std::string& stderrText, std::string_view log) {
  std::vector<DropReport> reports;
  for (const auto& line : jsonLines(stderrText)) {
    const auto* msg = line.if_contains("msg");
    const auto* which = line.if_contains("log");
    if (!msg || !which || !msg->is_string() || msg->get_string() != "log lines dropped" ||
        !which->is_string() || which->get_string() != log)
      continue;
    EXPECT_EQ(line.at("level").as_string(), "warn");
    reports.push_back(
        {line.at("count").to_number<std::int64_t>(), line.at("total").to_number<std::int64_t>()});
  }
  return reports;
}

TEST(FaultLogPipes, AReaderThatStopsStallsNoRequestAndTheDropsAreToldWhenItReadsAgain) {
  TestDatabase db;
  const int port = freeTcpPort();
  ServerProcess server({{"DB_ADDR", db.url()},
                        {"BASIC_AUTH_PASSWORD", "metrics-password"},
                        {"AUTH_TOKEN_SECRET", "token-secret"},
                        {"ADDR", "127.0.0.1:" + std::to_string(port)},
                        // The flood comes from one host, far past any request limit.
                        {"RATE_LIMITER_ENABLED", "false"}},
                       apiBinary(), {}, ServerProcess::Output::pipes);
  ASSERT_TRUE(server.started());
  PipeDrain out(server.stdoutPipe());
  PipeDrain err(server.stderrPipe());
  ASSERT_TRUE(err.readUntil("server has started", kStartTimeout)) << err.text();
  ASSERT_TRUE(server.waitForPort(port, kStartTimeout));
  // From here on nobody reads either pipe until the flood is over.

  // Each refusal writes its (cut) path into a warn line on standard error, on a connection of
  // its own, so they spread over every I/O thread; every request writes its target and request
  // id into the access log, the health requests over one keep-alive connection per thread.
  std::atomic<int> unanswered{0};
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flood;
  for (int t = 0; t < kFloodThreads; ++t) {
    flood.emplace_back([&, t] {
      // Stops at the first request left unanswered: the server has stalled then.
      for (int i = t; i < kRefusedRequests && unanswered == 0; i += kFloodThreads) {
        if (statusOf(port, "/v1/posts/" + kPadding, 10s) != 401)
          ++unanswered;
      }
      HttpConnection connection;
      if (!connection.connect(port)) {
        ++unanswered;
        return;
      }
      const std::string health = "GET /v1/health?pad=" + kPadding +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Request-Id: " + kPadding +
                                 "\r\n\r\n";
      for (int i = t; i < kHealthRequests && unanswered == 0; i += kFloodThreads) {
        const auto reply =
            connection.send(health, 10s) ? connection.readResponse(10s) : std::nullopt;
        if (!reply || reply->status != 200)
          ++unanswered;
      }
    });
  }
  std::vector<Clock::duration> probes;
  std::thread prober([&] {
    // Through the flood and for a while after it, with both writers stuck.
    for (int after = 0; after < 20; after += flooding ? 0 : 1) {
      const auto begin = Clock::now();
      const int status = statusOf(port, "/v1/health", kProbeTimeout);
      probes.push_back(status == 200 ? Clock::now() - begin : Clock::duration::max());
      if (status != 200)
        break;  // stalled: no need to wait for more
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& thread : flood)
    thread.join();
  flooding = false;
  prober.join();

  ASSERT_EQ(unanswered.load(), 0) << "flood requests not answered with a stuck log";
  const auto stalled = std::count(probes.begin(), probes.end(), Clock::duration::max());
  EXPECT_EQ(stalled, 0) << "of " << probes.size() << " health requests, not answered within "
                        << kProbeTimeout.count() << " s";
  std::sort(probes.begin(), probes.end());
  if (!probes.empty() && stalled == 0) {
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    std::cout << "health with stuck logs: " << probes.size() << " requests, median "
              << ms(probes[probes.size() / 2]) << " ms, p99 "
              << ms(probes[probes.size() * 99 / 100]) << " ms, max " << ms(probes.back())
              << " ms\n";
  }

  // The reader comes back: what was kept arrives, and a warn line tells of what was not.
  out.start();
  err.start();
  const auto giveUp = Clock::now() + 20s;
  while (dropReports(err.text(), "access").empty() && Clock::now() < giveUp)
    std::this_thread::sleep_for(50ms);

  ASSERT_TRUE(server.sendSignal(SIGTERM));
  EXPECT_EQ(server.waitExit(30s), 0) << server.describeExit();
  out.join();
  err.join();
  const std::string errText = err.text();
  const std::string outText = out.text();

  // Every report counts lines that were dropped since the one before, up to the total. Only the
  // access log must have dropped some: the structured one may have kept all its short lines.
  for (const std::string_view log : {"structured", "access"}) {
    SCOPED_TRACE(log);
    const auto reports = dropReports(errText, log);
    if (log == "access") {
      ASSERT_FALSE(reports.empty()) << "no report of dropped lines";
    }
    std::int64_t sum = 0;
    for (const auto& report : reports) {
      EXPECT_GT(report.count, 0);
      sum += report.count;
      EXPECT_EQ(report.total, sum);
    }
    std::cout << log << " lines dropped: " << sum << " in " << reports.size() << " reports\n";
  }

  // What was written is whole lines: JSON objects on standard error, access lines on standard
  // output; and each request has its access line or is counted among the dropped.
  std::size_t start = 0;
  for (std::size_t end; (end = errText.find('\n', start)) != std::string::npos; start = end + 1)
    ASSERT_TRUE(parseJson(errText.substr(start, end - start))) << "broken line at byte " << start;
  EXPECT_EQ(start, errText.size()) << "standard error ends inside a line";
  std::size_t accessLines = 0;
  start = 0;
  for (std::size_t end; (end = outText.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(outText).substr(start, end - start);
    const bool whole = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                       line[13] == ':' && line[19] == ' ' &&
                       (line.find(" - 200 ") != std::string_view::npos ||
                        line.find(" - 401 ") != std::string_view::npos) &&
                       line.ends_with('s');
    ASSERT_TRUE(whole) << "broken access line at byte " << start << ": " << line.substr(0, 200);
    ++accessLines;
  }
  EXPECT_EQ(start, outText.size()) << "standard output ends inside a line";
  const auto accessReports = dropReports(errText, "access");
  ASSERT_FALSE(accessReports.empty());
  EXPECT_EQ(static_cast<std::int64_t>(accessLines) + accessReports.back().total,
            kRefusedRequests + kHealthRequests + static_cast<std::int64_t>(probes.size()));
}

}  // namespace
}  // namespace quorvia::testing
