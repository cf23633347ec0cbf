#include "http/request_metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "util/deadline.hpp"

namespace quorvia::http {
namespace {

namespace bhttp = boost::beast::http;

// Upper bounds of the latency buckets, in nanoseconds: 0.5 ms to 60 s, the request deadline.
constexpr std::array<std::int64_t, 16> kBucketBounds = {
    500'000,       1'000'000,      2'500'000,      5'000'000,     10'000'000,    25'000'000,
    50'000'000,    100'000'000,    250'000'000,    500'000'000,   1'000'000'000, 2'500'000'000,
    5'000'000'000, 10'000'000'000, 30'000'000'000, 60'000'000'000};
constexpr std::array<std::string_view, kBucketBounds.size()> kBucketLabels = {
    "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
    "0.25",   "0.5",   "1",      "2.5",   "5",    "10",    "30",   "60"};
constexpr std::size_t kBuckets = kBucketBounds.size() + 1;  // the last one is +Inf

// The standard methods, then one label for every other.
constexpr std::array<std::string_view, 10> kMethodLabels = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE", "other"};

unsigned methodIndex(bhttp::verb method) {
  switch (method) {
    case bhttp::verb::get:
      return 0;
    case bhttp::verb::head:
      return 1;
    case bhttp::verb::post:
      return 2;
    case bhttp::verb::put:
      return 3;
    case bhttp::verb::patch:
      return 4;
    case bhttp::verb::delete_:
      return 5;
    case bhttp::verb::options:
      return 6;
    case bhttp::verb::connect:
      return 7;
    case bhttp::verb::trace:
      return 8;
    default:
      return 9;
  }
}

// Written only by the thread that owns it, read by scrapes: a relaxed load and store is all an
// increment needs, and compiles to a plain add.
void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

constexpr unsigned kMaxStatus = 999;

// The shard table of a thread: one entry per RequestMetrics (by its slot). Slots are never
// reused, so an entry of an instance that is gone is never read again.
std::atomic<std::size_t> nextSlot{0};
thread_local std::vector<RequestMetrics::Shard*> threadShards;

}  // namespace

struct RequestMetrics::Shard {
  struct Series {
    Series(std::string_view r, unsigned m, unsigned s) : route(r), method(m), status(s) {}
    const std::string route;
    const unsigned method;
    const unsigned status;
    // Requests per latency bucket (not cumulative); their sum is the request count.
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
    std::atomic<std::uint64_t> nanoseconds{0};
  };

  // Guards series against the owner's appends while a scrape walks it.
  std::mutex mutex;
  std::deque<Series> series;  // never moves an element
  // Where each (route text's address, method, status) is counted; the owner's alone.
  boost::unordered_flat_map<std::uint64_t, Series*> index;
  std::atomic<std::int64_t> inFlight{0};
};

RequestMetrics::RequestMetrics() : slot_(nextSlot.fetch_add(1)) {}
RequestMetrics::~RequestMetrics() = default;

RequestMetrics::Shard& RequestMetrics::shard() {
  // The last shard this thread used: nearly every request finds it here (one instance serves).
  thread_local std::size_t lastSlot = std::numeric_limits<std::size_t>::max();
  thread_local Shard* lastShard = nullptr;
  if (lastSlot == slot_)
    return *lastShard;
  if (slot_ < threadShards.size() && threadShards[slot_]) {
    lastSlot = slot_;
    lastShard = threadShards[slot_];
    return *lastShard;
  }
  auto owned = std::make_unique<Shard>();
  Shard* created = owned.get();
  {
    const std::lock_guard lock(mutex_);
    shards_.push_back(std::move(owned));
  }
  if (threadShards.size() <= slot_)
    threadShards.resize(slot_ + 1, nullptr);
  threadShards[slot_] = created;
  lastSlot = slot_;
  lastShard = created;
  return *created;
}

void RequestMetrics::addInFlight(int delta) {
  // The request may end on another thread than it began on; each thread's figure may then go
  // below zero, their sum does not.
  auto& inFlight = shard().inFlight;
  inFlight.store(inFlight.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

void RequestMetrics::record(std::string_view route, bhttp::verb method, unsigned status,
                            std::chrono::nanoseconds elapsed) {
  if (route.empty())
    route = kUnmatchedRoute;
  status = std::min(status, kMaxStatus);
  const unsigned methodAt = methodIndex(method);
  // User-space addresses take 47 bits, method and status the 14 below them.
  const std::uint64_t key = (reinterpret_cast<std::uintptr_t>(route.data()) << 14) |
                            (static_cast<std::uint64_t>(methodAt) << 10) | status;
  Shard& mine = shard();
  Shard::Series* series = nullptr;
  if (const auto found = mine.index.find(key); found != mine.index.end()) {
    series = found->second;
  } else {
    const std::lock_guard lock(mine.mutex);
    series = &mine.series.emplace_back(route, methodAt, status);
    mine.index.emplace(key, series);
  }
  const std::int64_t ns = elapsed.count();
  std::size_t bucket = 0;
  while (bucket < kBucketBounds.size() && ns > kBucketBounds[bucket])
    ++bucket;
  bump(series->buckets[bucket]);
  bump(series->nanoseconds, ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
}

void RequestMetrics::write(util::ExpositionWriter& out) const {
  struct Sums {
    std::array<std::uint64_t, kBuckets> buckets{};
    std::uint64_t nanoseconds = 0;
    std::uint64_t count() const {
      std::uint64_t total = 0;
      for (const auto n : buckets)
        total += n;
      return total;
    }
    void add(const Sums& other) {
      for (std::size_t i = 0; i < kBuckets; ++i)
        buckets[i] += other.buckets[i];
      nanoseconds += other.nanoseconds;
    }
  };
  std::map<std::tuple<std::string, unsigned, unsigned>, Sums> bySeries;
  std::int64_t inFlight = 0;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& shard : shards_) {
      inFlight += shard->inFlight.load(std::memory_order_relaxed);
      const std::lock_guard shardLock(shard->mutex);
      for (const auto& series : shard->series) {
        Sums read;
        for (std::size_t i = 0; i < kBuckets; ++i)
          read.buckets[i] = series.buckets[i].load(std::memory_order_relaxed);
        read.nanoseconds = series.nanoseconds.load(std::memory_order_relaxed);
        bySeries[{series.route, series.method, series.status}].add(read);
      }
    }
  }

  out.family("quorvia_http_requests_total",
             "Requests answered, by route pattern, method and status.", util::MetricType::counter);
  std::map<std::string_view, Sums> byRoute;
  for (const auto& [key, sums] : bySeries) {
    const auto& [route, method, status] = key;
    const std::string statusText = std::to_string(status);
    out.sample("quorvia_http_requests_total",
               {{"route", route}, {"method", kMethodLabels[method]}, {"status", statusText}},
               sums.count());
    byRoute[route].add(sums);
  }

  out.family("quorvia_http_request_duration_seconds",
             "Time from the start of the request's handling to its reply, by route pattern.",
             util::MetricType::histogram);
  for (const auto& [route, sums] : byRoute) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBucketBounds.size(); ++i) {
      cumulative += sums.buckets[i];
      out.sample("quorvia_http_request_duration_seconds_bucket",
                 {{"route", route}, {"le", kBucketLabels[i]}}, cumulative);
    }
    cumulative += sums.buckets.back();
    out.sample("quorvia_http_request_duration_seconds_bucket", {{"route", route}, {"le", "+Inf"}},
               cumulative);
    out.sample("quorvia_http_request_duration_seconds_sum", {{"route", route}},
               static_cast<double>(sums.nanoseconds) / 1e9);
    out.sample("quorvia_http_request_duration_seconds_count", {{"route", route}}, cumulative);
  }

  out.family("quorvia_http_requests_in_flight", "Requests being handled now.",
             util::MetricType::gauge);
  out.sample("quorvia_http_requests_in_flight",
             static_cast<double>(std::max<std::int64_t>(inFlight, 0)));
}

RequestMetrics& processRequestMetrics() {
  // Never destroyed: I/O threads may still count while the process ends.
  static RequestMetrics& metrics = *new RequestMetrics();
  return metrics;
}

namespace {

class CountingLayer final : public PlainLayer {
 public:
  explicit CountingLayer(RequestMetrics& metrics) : metrics_(metrics) {}
  bool before(Request& /*r*/, Response& /*w*/, LayerMark& mark) const override {
    metrics_.requestStarted();
    mark.time = util::Clock::now();
    return true;
  }
  bool hasAfter() const override { return true; }
  void after(Request& r, Response& w, const LayerMark& mark) const override {
    metrics_.record(r.routePattern, r.message.method(), w.status(), util::Clock::now() - mark.time);
    metrics_.requestEnded();
  }
  // A request that ended otherwise is no longer in flight, and not counted.
  void abandoned(Request& /*r*/, const LayerMark& /*mark*/) const override {
    metrics_.requestEnded();
  }

 private:
  RequestMetrics& metrics_;
};

}  // namespace

Step CountRequests(RequestMetrics& metrics) {
  return Step(std::make_shared<CountingLayer>(metrics));
}

}  // namespace quorvia::http
