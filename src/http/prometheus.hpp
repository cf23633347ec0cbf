#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "util/exposition.hpp"
#include "util/work_pool.hpp"

namespace quorvia::http {

// Reads one figure at the moment of a scrape. It runs on the scraping thread at the same time
// as requests, so what it reads must be safe to read from any thread.
using MetricReader = std::function<double()>;
// Writes whole families itself (labelled samples, histograms).
using MetricCollector = std::function<void(util::ExpositionWriter&)>;

// The figures of the Prometheus scrape: one reader per figure, registered at start-up with its
// name, help text and type, and read afresh on every scrape. Families come out sorted by name.
// A name that is no metric name, or a counter's name without "_total", is a programming error:
// it ends the process with a message.
class MetricRegistry {
 public:
  // Registers a figure, replacing an earlier family of the same name.
  void add(std::string name, std::string help, util::MetricType type, MetricReader read);
  void counter(std::string name, std::string help, MetricReader read) {
    add(std::move(name), std::move(help), util::MetricType::counter, std::move(read));
  }
  void gauge(std::string name, std::string help, MetricReader read) {
    add(std::move(name), std::move(help), util::MetricType::gauge, std::move(read));
  }
  // Registers families that write is responsible for, placed under key in the order.
  void addCollector(std::string key, MetricCollector write);
  bool has(std::string_view name) const;

  // Every family in the text exposition format, version 0.0.4. The readers run under the
  // registry's read lock, so they must not register anything themselves.
  std::string scrape() const;

 private:
  struct Family {
    std::string help;
    util::MetricType type;
    MetricReader read;
    MetricCollector write;  // instead of the three above
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, Family, std::less<>> families_;
};

// The process's registry. At its first use it registers the request counters
// (processRequestMetrics()) and the process's resident memory, threads and open descriptors.
MetricRegistry& prometheusMetrics();

// Answers 200 with the registry's scrape and util::ExpositionWriter::kContentType, rendered on
// renderOn when given (reading /proc takes a moment with many connections open). registry and
// renderOn must outlive the handler.
Handler prometheusHandler(const MetricRegistry& registry = prometheusMetrics(),
                          util::WorkPool* renderOn = nullptr);

}  // namespace quorvia::http
