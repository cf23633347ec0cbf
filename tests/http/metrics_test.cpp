// The metrics publisher: the document's layout and the built-in values.

#include "http/metrics.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/handler_call.hpp"

namespace quorvia::http {
namespace {

// Exercises a registry that maps names to callbacks returning JSON text and renders them as one
// object. The callbacks' text goes into the document as it stands, so a string value has to bring
// its own quotes. Tests of layout and replacement build their own Metrics, while the process-wide
// one is asked just for two built-in names, whose contents are then parsed from cmdlineJson() and
// memstatsJson(). The thread count is read directly, without any registry.
TEST(Metrics, DocumentListsMembersSortedOnePerLine) {
  Metrics metrics;
  // The opening and closing lines are written even without members, which leaves an empty line
  // between the braces.
  EXPECT_EQ(metrics.document(), "{\n\n}\n");
  metrics.publish("zeta", [] { return std::string("2"); });
  metrics.publish("alpha", [] { return std::string(R"({"a":[1,2]})"); });
  metrics.publish("mid", [] { return std::string(R"("x")"); });
  EXPECT_EQ(metrics.document(), "{\n\"alpha\": {\"a\":[1,2]},\n\"mid\": \"x\",\n\"zeta\": 2\n}\n");
}

TEST(Metrics, ValuesAreComputedOnEveryReadAndRegistrationCanReplace) {
  Metrics metrics;
  int reads = 0;
  // The callback counts its own calls, so the number in the document shows how often it has run.
  metrics.publish("reads", [&] { return std::to_string(++reads); });
  EXPECT_EQ(metrics.document(), "{\n\"reads\": 1\n}\n");
  EXPECT_EQ(metrics.document(), "{\n\"reads\": 2\n}\n");

  // A refused registration keeps the old callback and does not run it: the next document shows 3,
  // not 4 and not the rejected 0.
  EXPECT_FALSE(metrics.publishIfAbsent("reads", [] { return std::string("0"); }));
  EXPECT_EQ(metrics.document(), "{\n\"reads\": 3\n}\n");
  metrics.publish("reads", [] { return std::string("null"); });
  EXPECT_EQ(metrics.document(), "{\n\"reads\": null\n}\n");
  EXPECT_TRUE(metrics.publishIfAbsent("other", [] { return std::string("true"); }));
  EXPECT_TRUE(metrics.has("other"));
  EXPECT_FALSE(metrics.has("missing"));
}

TEST(Metrics, ProcessPublisherHasCommandLineAndMemory) {
  auto& metrics = processMetrics();
  EXPECT_TRUE(metrics.has("cmdline"));
  EXPECT_TRUE(metrics.has("memstats"));

  const auto cmdline = boost::json::parse(cmdlineJson());
  ASSERT_TRUE(cmdline.is_array());
  ASSERT_FALSE(cmdline.as_array().empty());
  EXPECT_NE(std::string(cmdline.as_array()[0].as_string()).find("quorvia_unit_tests"),
            std::string::npos);

  const auto memstats = boost::json::parse(memstatsJson());
  ASSERT_TRUE(memstats.is_object());
  for (const auto* key : {"HeapAllocatedBytes", "HeapFreeBytes", "HeapSystemBytes",
                          "MmappedRegions", "ResidentBytes", "SharedBytes", "VirtualBytes"}) {
    const auto* value = memstats.as_object().if_contains(key);
    // The parser stores a non-negative number as int64 when it fits and as uint64 above that, so
    // both kinds are accepted; a fraction or a string fails.
    ASSERT_TRUE(value && (value->is_uint64() || value->is_int64())) << key;
  }
  EXPECT_GT(memstats.at("ResidentBytes").to_number<std::uint64_t>(), 0u);
  EXPECT_GE(memstats.at("VirtualBytes").to_number<std::uint64_t>(),
            memstats.at("ResidentBytes").to_number<std::uint64_t>());
}

TEST(Metrics, ThreadCountFollowsTheProcess) {
  const std::int64_t before = processThreadCount();
  EXPECT_GE(before, 1);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::thread extra([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  // The extra thread is blocked until release is set, so it cannot end before it is counted.
  EXPECT_EQ(processThreadCount(), before + 1);
  {
    // Setting the flag under the mutex keeps the change from falling between the waiter's check
    // and its sleep, where the notification would be lost.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  extra.join();
  EXPECT_EQ(processThreadCount(), before);
}

TEST(Metrics, HandlerWritesTheDocumentAsJson) {
  Metrics metrics;
  metrics.publish("version", [] { return std::string(R"("1.0.2")"); });
  auto r = testing::makeRequest("GET", "/v1/debug/vars");
  const Response w = testing::callHandler(metricsHandler(metrics), r);
  EXPECT_EQ(w.status(), 200u);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.message().body(), "{\n\"version\": \"1.0.2\"\n}\n");
}

}  // namespace
}  // namespace quorvia::http
