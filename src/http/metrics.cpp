/*
 * Keeps a registry of named functions that each return JSON text, and calls them anew whenever the
 * document is read. The process-wide registry starts with two members, built from files under
 * /proc/self and from glibc's heap statistics. Registration takes the mutex exclusively and
 * reading takes it shared for the whole rendering, so a slow producer holds up registrations. The
 * HTTP handler sends the rendered document, and the thread, memory and descriptor counts are
 * separate calls that read /proc each time.
 */
#include "http/metrics.hpp"

#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "util/json_string.hpp"
#include "util/json_writer.hpp"
#include "util/record.hpp"

namespace quorvia::http {
namespace {

// Reads to the end of the stream rather than by size, because files under /proc report a size of
// 0. A file that cannot be opened gives an empty string, which the callers treat as no data.
std::string readWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Members in name order.
struct MemoryStats {
  std::uint64_t heapAllocatedBytes = 0;  // handed out by malloc: heap in use
  std::uint64_t heapFreeBytes = 0;       // held by malloc, free for reuse
  std::uint64_t heapSystemBytes = 0;     // obtained from the system for the heap
  std::uint64_t mmappedRegions = 0;      // large allocations mapped on their own
  std::uint64_t residentBytes = 0;
  std::uint64_t sharedBytes = 0;
  std::uint64_t virtualBytes = 0;
  static constexpr std::string_view recordName = "memstats";
  static constexpr auto fields() {
    return std::tuple{
        util::field("HeapAllocatedBytes", "HeapAllocatedBytes", &MemoryStats::heapAllocatedBytes),
        util::field("HeapFreeBytes", "HeapFreeBytes", &MemoryStats::heapFreeBytes),
        util::field("HeapSystemBytes", "HeapSystemBytes", &MemoryStats::heapSystemBytes),
        util::field("MmappedRegions", "MmappedRegions", &MemoryStats::mmappedRegions),
        util::field("ResidentBytes", "ResidentBytes", &MemoryStats::residentBytes),
        util::field("SharedBytes", "SharedBytes", &MemoryStats::sharedBytes),
        util::field("VirtualBytes", "VirtualBytes", &MemoryStats::virtualBytes)};
  }
};

// The sizes of /proc/self/statm: total, resident and shared, in pages.
MemoryStats memoryFromStatm() {
  MemoryStats stats;
  std::istringstream statm(readWholeFile("/proc/self/statm"));
  std::uint64_t pagesTotal = 0;
  std::uint64_t pagesResident = 0;
  std::uint64_t pagesShared = 0;
  // All three numbers must parse, otherwise the sizes stay 0. With 4096-byte pages, 2500 resident
  // pages become 10,240,000 bytes.
  if (statm >> pagesTotal >> pagesResident >> pagesShared) {
    const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    stats.virtualBytes = pagesTotal * pageSize;
    stats.residentBytes = pagesResident * pageSize;
    stats.sharedBytes = pagesShared * pageSize;
  }
  return stats;
}

}  // namespace

void Metrics::publish(std::string name, MetricProducer producer) {
  std::unique_lock lock(mutex_);
  producers_[std::move(name)] = std::move(producer);
}

bool Metrics::publishIfAbsent(std::string name, const MetricProducer& producer) {
  std::unique_lock lock(mutex_);
  // An existing producer stays untouched, and second is then false.
  return producers_.try_emplace(std::move(name), producer).second;
}

bool Metrics::has(std::string_view name) const {
  std::shared_lock lock(mutex_);
  // The map's transparent comparison lets find take the view without building a string.
  return producers_.find(name) != producers_.end();
}

std::string Metrics::document() const {
  std::string out = "{\n";
  std::shared_lock lock(mutex_);
  bool first = true;
  for (const auto& [name, producer] : producers_) {
    // The separator goes before every member but the first, so no comma trails the last one.
    if (!first)
      out += ",\n";
    first = false;
    util::appendJsonString(out, name);
    out += ": ";
    // The text goes in verbatim, so one producer returning malformed JSON spoils the whole
    // document. An exception from a producer leaves through here and releases the lock.
    out += producer();
  }
  out += "\n}\n";
  return out;
}

Metrics& processMetrics() {
  static Metrics& metrics = []() -> Metrics& {
    // Never destroyed: handlers may read it until the process ends.
    auto* created = new Metrics();
    created->publish("cmdline", cmdlineJson);
    created->publish("memstats", memstatsJson);
    return *created;
  }();
  return metrics;
}

std::string cmdlineJson() {
  const std::string raw = readWholeFile("/proc/self/cmdline");
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // Each argument ends with a NUL byte, so empty arguments are kept: "a", NUL, NUL, "b", NUL gives
  // "a", "" and "b". A last piece without its NUL still counts as an argument.
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    if (end == std::string::npos) {
      arguments.push_back(raw.substr(start));
      break;
    }
    arguments.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return util::toJson(arguments);
}

std::string memstatsJson() {
  MemoryStats stats = memoryFromStatm();
  const struct mallinfo2 heap = ::mallinfo2();
  // The arena figures leave out blocks mapped on their own, so hblkhd is added to both the
  // allocated and the system size. With an arena of 100, 60 of it in use and 40 free, and 50
  // mapped, the results are 110 allocated, 40 free and 150 from the system.
  stats.heapAllocatedBytes = heap.uordblks + heap.hblkhd;
  stats.heapFreeBytes = heap.fordblks;
  stats.heapSystemBytes = heap.arena + heap.hblkhd;
  stats.mmappedRegions = heap.hblks;
  return util::toJson(stats);
}

std::int64_t processThreadCount() {
  std::istringstream status(readWholeFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Threads:"))
      continue;
    std::int64_t count = 0;
    // from_chars does not skip white space, so parsing starts at the first digit after the label.
    // If nothing parses, count stays 0 and the result is 1.
    const auto digits = line.find_first_of("0123456789");
    if (digits != std::string::npos) {
      std::from_chars(line.data() + digits, line.data() + line.size(), count);
    }
    return count > 0 ? count : 1;
  }
  // Without the status file: the entries of the task folder.
  std::error_code ec;
  std::int64_t count = 0;
  // The overloads taking ec report errors without throwing; an error ends the loop with the
  // entries counted so far.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count > 0 ? count : 1;
}

std::uint64_t processResidentBytes() {
  return memoryFromStatm().residentBytes;
}

std::int64_t processOpenDescriptors() {
  std::error_code ec;
  std::int64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  // Less the descriptor of the listing itself.
  return count > 0 ? count - 1 : 0;
}

Handler metricsHandler(const Metrics& metrics, util::WorkPool* renderOn) {
  // The captures live in this closure and not in the coroutine frame, so the handler must outlive
  // every awaitable it has returned.
  return [&metrics, renderOn](Request&, Response& w) -> boost::asio::awaitable<void> {
    // Producers may wait on outside servers (the Redis INFO reply): render on the blocking pool
    // when one is given, so the I/O thread never stalls.
    std::string document;
    if (renderOn) {
      document = co_await renderOn->run([&metrics] { return metrics.document(); });
    } else {
      document = metrics.document();
    }
    // The response is touched only after rendering has finished, so a throwing producer leaves it
    // as it was.
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(200);
    w.write(document);
  };
}

}  // namespace quorvia::http
