/*
 * Keeps a table of metric families and renders it as text on request. Plain figures are checked
 * when registered and store a reader, while collectors store a function that writes its families
 * itself. A scrape walks the table under a shared lock, so scrapes can overlap while a
 * registration waits for them. The HTTP handler renders either in place or on a work pool, then
 * sends the text.
 */
#include "http/prometheus.hpp"

#include <cstdlib>
#include <mutex>

#include "http/metrics.hpp"
#include "http/request_metrics.hpp"
#include "log/plain.hpp"

namespace quorvia::http {
namespace {

[[noreturn]] void badName(std::string_view name, std::string_view why) {
  log::abortWithPlainLine("metrics: \"" + std::string(name) + "\": " + std::string(why));
}

}  // namespace

void MetricRegistry::add(std::string name, std::string help, util::MetricType type,
                         MetricReader read) {
  if (!util::isMetricName(name))
    badName(name, "not a metric name");
  if (type == util::MetricType::counter && !name.ends_with("_total"))
    badName(name, "a counter's name ends with _total");
  // A reader returns a single double, which cannot carry a histogram's buckets.
  if (type == util::MetricType::histogram)
    badName(name, "a histogram needs a collector");
  const std::unique_lock lock(mutex_);
  families_[std::move(name)] = Family{std::move(help), type, std::move(read), {}};
}

void MetricRegistry::addCollector(std::string key, MetricCollector write) {
  const std::unique_lock lock(mutex_);
  // The type only fills the field: scrape() sees that write is set and never looks at it. The key
  // is not checked as a metric name, since it just sets the place in the order.
  families_[std::move(key)] = Family{{}, util::MetricType::gauge, {}, std::move(write)};
}

bool MetricRegistry::has(std::string_view name) const {
  const std::shared_lock lock(mutex_);
  // Looks at keys, so families that a collector writes are found only under the collector's key.
  return families_.find(name) != families_.end();
}

std::string MetricRegistry::scrape() const {
  std::string out;
  util::ExpositionWriter writer(out);
  const std::shared_lock lock(mutex_);
  for (const auto& [name, family] : families_) {
    if (family.write) {
      family.write(writer);
      continue;
    }
    writer.family(name, family.help, family.type);
    writer.sample(name, family.read());
  }
  return out;
}

MetricRegistry& prometheusMetrics() {
  static MetricRegistry& registry = []() -> MetricRegistry& {
    // Never destroyed: handlers may scrape it until the process ends.
    auto* created = new MetricRegistry();
    // The lambda fetches the request metrics at each scrape, not at registration.
    created->addCollector("quorvia_http_requests",
                          [](util::ExpositionWriter& out) { processRequestMetrics().write(out); });
    created->gauge("process_resident_memory_bytes", "Resident memory size of the process in bytes.",
                   [] { return static_cast<double>(processResidentBytes()); });
    created->gauge("process_threads", "Threads of the process.",
                   [] { return static_cast<double>(processThreadCount()); });
    created->gauge("process_open_fds", "Open file descriptors of the process.",
                   [] { return static_cast<double>(processOpenDescriptors()); });
    return *created;
  }();
  return registry;
}

Handler prometheusHandler(const MetricRegistry& registry, util::WorkPool* renderOn) {
  return [&registry, renderOn](Request&, Response& w) -> boost::asio::awaitable<void> {
    std::string text;
    if (renderOn) {
      // The coroutine is suspended while the pool renders, so its own thread stays free; the reply
      // is touched only after it resumes.
      text = co_await renderOn->run([&registry] { return registry.scrape(); });
    } else {
      text = registry.scrape();
    }
    w.setHeader("Content-Type", util::ExpositionWriter::kContentType);
    w.writeHeader(200);
    w.write(text);
  };
}

}  // namespace quorvia::http
