// The request counters: labels from the router's patterns (never the raw path), the latency
// histogram, and shards of many threads summed exactly.

#include "http/request_metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/middleware/recoverer.hpp"
#include "http/router.hpp"
#include "support/handler_call.hpp"

namespace quorvia::http {
namespace {

using namespace std::chrono_literals;
using testing::callHandler;
using testing::makeRequest;

std::string scrape(const RequestMetrics& metrics) {
  std::string out;
  util::ExpositionWriter writer(out);
  metrics.write(writer);
  return out;
}

// Builds the whole sample line. The closing newline matters when the line is searched for: without
// it a count of "1" would also be found in "10".
std::string countLine(std::string_view route, std::string_view method, std::string_view status,
                      std::string_view count) {
  return "quorvia_http_requests_total{route=\"" + std::string(route) + "\",method=\"" +
         std::string(method) + "\",status=\"" + std::string(status) + "\"} " + std::string(count) +
         "\n";
}

Handler answer(unsigned status) {
  // The coroutine reads status through the lambda object, so the handler has to outlive the call
  // it answers.
  return [status](Request&, Response& w) -> boost::asio::awaitable<void> {
    w.writeHeader(status);
    co_return;
  };
}

TEST(RequestMetrics, LabelsEachRequestWithThePatternTheRouterChose) {
  RequestMetrics metrics;
  Router root;
  // Counting wraps the recoverer, so the exception from "/crash" has already become a 500 when the
  // request is counted. In the other order the counter would meet the exception instead of a
  // status.
  root.use(CountRequests(metrics));
  root.use(middleware::Recoverer([](std::string_view) {}));
  root.route("/v1", [](Router& v1) {
    v1.get("/health", answer(200));
    v1.get("/swagger/*", answer(200));
    v1.get("/crash", [](Request&, Response&) -> boost::asio::awaitable<void> {
      throw std::runtime_error("handler fault");
      // Never reached, but its presence makes the lambda a coroutine. Without it the throw would
      // happen when the handler is called, not when its result is awaited.
      co_return;
    });
    v1.route("/posts", [](Router& posts) {
      // Group middleware that answers before anything inside the group is matched.
      posts.use([](Handler next) -> Handler {
        // With "X-Deny" set, next is never awaited, so "/{id}" is not matched and the label stays
        // at the group's own pattern, "/v1/posts".
        return [next](Request& r, Response& w) -> boost::asio::awaitable<void> {
          if (r.hasHeader("X-Deny")) {
            w.writeHeader(401);
            co_return;
          }
          co_await next(r, w);
        };
      });
      posts.route("/{id}", [](Router& post) {
        // The root of the group is labelled "/v1/posts/{id}" without a closing slash, so
        // "/v1/posts/5" and "/v1/posts/77/" share one line with a count of 2.
        post.get("/", answer(200));
        post.post("/comments", answer(201));
      });
    });
  });
  const Handler tree = root.handler();

  const struct {
    const char* method;
    const char* target;
    bool deny;
  } requests[] = {
      {"GET", "/v1/health", false},
      {"GET", "/v1/health?raw=1", false},
      {"GET", "/v1/posts/5", false},
      {"GET", "/v1/posts/77/", false},
      {"POST", "/v1/posts/5/comments", false},
      {"GET", "/v1/posts/5", true},
      {"PUT", "/v1/health", false},
      {"GET", "/v1/missing", false},
      {"GET", "/v1/posts/5/missing", false},
      {"BREW", "/v1/health", false},
      {"GET", "/v1/swagger/index.html", false},
      {"GET", "/v1/crash", false},
  };
  for (const auto& c : requests) {
    Request r = makeRequest(c.method, c.target);
    if (c.deny)
      r.message.set("X-Deny", "1");
    // The reply is dropped because only the counters matter. Calls run one after the other, which
    // is why the in-flight gauge must be back at 0 below.
    callHandler(tree, r);
  }

  const std::string text = scrape(metrics);
  // The twelve requests fold into nine lines, ordered by route, then method. A wrong method on a
  // known path keeps its route, as PUT on "/v1/health" does with 405. The unknown method BREW is
  // counted as "other" under "unmatched", so a client cannot create labels by inventing methods.
  // Both missing paths share one 404 line, also the one that fails inside the posts group.
  const std::vector<std::string> expected = {
      countLine("/v1/crash", "GET", "500", "1"),
      countLine("/v1/health", "GET", "200", "2"),
      countLine("/v1/health", "PUT", "405", "1"),
      countLine("/v1/posts", "GET", "401", "1"),
      countLine("/v1/posts/{id}", "GET", "200", "2"),
      countLine("/v1/posts/{id}/comments", "POST", "201", "1"),
      countLine("/v1/swagger/*", "GET", "200", "1"),
      countLine("unmatched", "GET", "404", "2"),
      countLine("unmatched", "other", "405", "1"),
  };
  std::string counts;
  // Collects the counter's sample lines in the order they were written. Searching on from at + 1
  // steps past the current match, and the + 1 in the length keeps the newline that countLine also
  // adds.
  for (std::size_t at = text.find("quorvia_http_requests_total{"); at != std::string::npos;
       at = text.find("quorvia_http_requests_total{", at + 1)) {
    counts += text.substr(at, text.find('\n', at) + 1 - at);
  }
  std::string wanted;
  for (const auto& line : expected)
    wanted += line;
  // Comparing the joined text rather than searching for each line also catches surplus lines and a
  // changed order.
  EXPECT_EQ(counts, wanted) << text;
  // A raw path, an id or a query in a label would start a new time series for every distinct
  // request.
  for (const char* raw : {"/v1/posts/5", "/v1/posts/77", "missing", "index.html", "raw=1"})
    EXPECT_EQ(text.find(raw), std::string::npos) << raw;
  // Nothing runs any more.
  EXPECT_NE(text.find("quorvia_http_requests_in_flight 0\n"), std::string::npos) << text;
}

TEST(RequestMetrics, HistogramIsCumulativeAndAgreesWithTheCounts) {
  RequestMetrics metrics;
  static constexpr std::string_view kRoute = "/v1/health";
  namespace bhttp = boost::beast::http;
  metrics.record(kRoute, bhttp::verb::get, 200, 300us);
  metrics.record(kRoute, bhttp::verb::get, 200, 500us);  // a bound belongs to its bucket
  metrics.record(kRoute, bhttp::verb::get, 503, 3s);
  metrics.record(kRoute, bhttp::verb::head, 200, 100s);

  const std::string text = scrape(metrics);
  // Returns the count printed after the bucket's prefix, up to the end of its line. A bucket that
  // is not there gives "absent", so the check fails with a readable value.
  const auto bucket = [&](std::string_view le) {
    const std::string prefix =
        "quorvia_http_request_duration_seconds_bucket{route=\"/v1/health\",le=\"" +
        std::string(le) + "\"} ";
    const auto at = text.find(prefix);
    if (at == std::string::npos)
      return std::string("absent");
    return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
  };
  // Each bucket includes all smaller ones. The 300us and 500us requests are in from the first
  // bound checked, the 3s one joins at 5, and the 100s one lies beyond 60 and shows only in +Inf.
  EXPECT_EQ(bucket("0.0005"), "2");
  EXPECT_EQ(bucket("0.001"), "2");
  EXPECT_EQ(bucket("2.5"), "2");
  EXPECT_EQ(bucket("5"), "3");
  EXPECT_EQ(bucket("60"), "3");
  EXPECT_EQ(bucket("+Inf"), "4");
  // The histogram is labelled by route alone, so GET and HEAD, 200 and 503 all add to the same 4,
  // equal to the +Inf bucket.
  EXPECT_NE(text.find("quorvia_http_request_duration_seconds_count{route=\"/v1/health\"} 4\n"),
            std::string::npos)
      << text;
  // The sum is in seconds: 0.0003 + 0.0005 + 3 + 100.
  EXPECT_NE(text.find("quorvia_http_request_duration_seconds_sum{route=\"/v1/health\"} 103.0008\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(countLine("/v1/health", "GET", "503", "1")), std::string::npos);
  EXPECT_NE(text.find(countLine("/v1/health", "HEAD", "200", "1")), std::string::npos);
}

// Each thread writes its own shard while another scrapes; the totals come out exact, also for
// threads that have ended.
TEST(RequestMetrics, ShardsOfManyThreadsAddUpExactly) {
  RequestMetrics metrics;
  static constexpr std::string_view kRoute = "/v1/posts/{id}";
  constexpr int kThreads = 4;
  constexpr int kRequests = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    // Scrapes without a pause, so reads overlap the writers for as long as they run; done is set
    // only after the writers are joined.
    while (!done.load())
      static_cast<void>(scrape(metrics));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        metrics.requestStarted();
        // Even i gives 200 and odd i gives 201, so every thread records 10000 of each.
        metrics.record(kRoute, boost::beast::http::verb::get, 200 + (i % 2), 1ms);
        // Threads 1 and 3 skip the call for i = 0 only.
        if (i > 0 || t % 2 == 0)  // two threads leave one request in flight
          metrics.requestEnded();
      }
    });
  }
  // Joining first makes the totals final, and it means the last scrape reads counts whose threads
  // are gone.
  for (auto& thread : threads)
    thread.join();
  done = true;
  scraper.join();

  const std::string text = scrape(metrics);
  // 4 * 20000 / 2 = 40000 for each status.
  const std::string half = std::to_string(kThreads * kRequests / 2);
  EXPECT_NE(text.find(countLine(kRoute, "GET", "200", half)), std::string::npos) << text;
  EXPECT_NE(text.find(countLine(kRoute, "GET", "201", half)), std::string::npos) << text;
  EXPECT_NE(text.find("quorvia_http_request_duration_seconds_count{route=\"/v1/posts/{id}\"} " +
                      std::to_string(kThreads * kRequests) + "\n"),
            std::string::npos);
  // 80000 requests were started and 79998 ended.
  EXPECT_NE(text.find("quorvia_http_requests_in_flight 2\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvia::http
