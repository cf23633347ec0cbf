#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "util/work_pool.hpp"

namespace quorvia::http {

// Gives one member's value as JSON text, computed at the moment of reading.
using MetricProducer = std::function<std::string()>;

// A publisher of named JSON values, read as one document. Registration normally happens at
// start-up; reading may happen on any thread at any time.
class Metrics {
 public:
  // Registers name, replacing an earlier producer of the same name.
  void publish(std::string name, MetricProducer producer);
  // Registers name unless it already has a producer; true when it was registered.
  bool publishIfAbsent(std::string name, const MetricProducer& producer);
  bool has(std::string_view name) const;

  // "{" and a newline, the members sorted by name, each as the quoted name, ": " and its value,
  // separated by "," and a newline, then a newline, "}" and a newline. The producers run
  // under the publisher's read lock, so they must not register anything themselves.
  std::string document() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, MetricProducer, std::less<>> producers_;
};

// The process's publisher. At its first use it registers "cmdline" (the command-line
// arguments, program name first) and "memstats" (the process's memory use).
Metrics& processMetrics();

// The values of the built-in members.
std::string cmdlineJson();
// Sizes from /proc/self/statm and the C library's heap statistics, in bytes:
// {"HeapAllocatedBytes","HeapFreeBytes","HeapSystemBytes","MmappedRegions","ResidentBytes",
//  "SharedBytes","VirtualBytes"}.
std::string memstatsJson();

// The number of threads of the process at this moment, at least 1.
std::int64_t processThreadCount();
// The process's resident memory in bytes (0 when /proc cannot tell).
std::uint64_t processResidentBytes();
// The number of file descriptors the process has open at this moment.
std::int64_t processOpenDescriptors();

// Writes metrics' document with status 200 and "application/json; charset=utf-8", rendered on
// renderOn when given. metrics and renderOn must outlive the handler.
Handler metricsHandler(const Metrics& metrics = processMetrics(),
                       util::WorkPool* renderOn = nullptr);

}  // namespace quorvia::http
