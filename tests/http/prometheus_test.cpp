// The scrape registry: families sorted by name and read afresh, the process's own figures, the
// reply's content type, and the names it refuses.

#include "http/prometheus.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/handler_call.hpp"

namespace quorvia::http {
namespace {

TEST(MetricRegistry, ScrapesFamiliesSortedAndReadsThemEveryTime) {
  MetricRegistry registry;
  int reads = 0;
  // The callback increments before it returns, so the number printed tells how often the family
  // was read. Registration must not call it, or the first scrape would show 2.
  registry.counter("b_reads_total", "Reads.", [&] { return ++reads; });
  registry.gauge("a_level", "Level.", [] { return 0.5; });
  registry.addCollector("c_family", [](util::ExpositionWriter& out) {
    out.family("c_family", "Written whole.", util::MetricType::gauge);
    out.sample("c_family", {{"kind", "x"}}, 1.0);
  });
  // Registered as b, a, c, the families must come out as a, b, c. Whole numbers print without a
  // fraction: 1.0 becomes "1".
  const std::string expected_first =
      "# HELP a_level Level.\n# TYPE a_level gauge\na_level 0.5\n"
      "# HELP b_reads_total Reads.\n# TYPE b_reads_total counter\nb_reads_total 1\n"
      "# HELP c_family Written whole.\n# TYPE c_family gauge\nc_family{kind=\"x\"} 1\n";
  EXPECT_EQ(registry.scrape(), expected_first);
  EXPECT_NE(registry.scrape().find("b_reads_total 2\n"), std::string::npos);

  // A second registration of a name replaces the first.
  registry.gauge("a_level", "Level.", [] { return 7.0; });
  // By now the text has been read three times, and the newline in the pattern keeps 7 from
  // matching a longer number.
  EXPECT_NE(registry.scrape().find("a_level 7\n"), std::string::npos);
  EXPECT_TRUE(registry.has("c_family"));
  EXPECT_FALSE(registry.has("d"));
}

TEST(MetricRegistry, RefusesNamesScrapersWouldRejectAtStartUp) {
  MetricRegistry registry;
  const auto zero = [] { return 0.0; };
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its error
  // output.
  EXPECT_DEATH(registry.gauge("bad-name", "x", zero), "not a metric name");
  // The name itself is well formed; a counter is refused for lacking the suffix.
  EXPECT_DEATH(registry.counter("requests", "x", zero), "ends with _total");
}

TEST(MetricRegistry, ProcessRegistryShowsTheProcessAndTheRequests) {
  Request r = testing::makeRequest("GET", "/v1/metrics");
  const Response w = testing::callHandler(prometheusHandler(), r);
  EXPECT_EQ(w.status(), 200u);
  EXPECT_EQ(w.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = w.message().body();
  // The newline on each side keeps HELP lines and longer names from matching. A missing sample
  // gives -1, so even a check for at least 0 proves that the family is present.
  const auto value = [&](const std::string& name) {
    std::smatch match;
    const std::regex line("\n" + name + " ([0-9.e+]+)\n");
    return std::regex_search(text, match, line) ? std::stod(match[1]) : -1.0;
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6) << text;
  EXPECT_GE(value("process_threads"), 1) << text;
  EXPECT_GE(value("process_open_fds"), 3) << text;  // standard input, output and error
  EXPECT_GE(value("quorvia_http_requests_in_flight"), 0) << text;
  EXPECT_NE(text.find("# TYPE quorvia_http_request_duration_seconds histogram\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvia::http
