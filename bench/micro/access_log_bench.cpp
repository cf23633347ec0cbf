// Formatting one access log line, as every request does on its I/O thread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "http/middleware/access_log.hpp"

namespace {

// The entry is built once, ahead of the timed loop, so each iteration formats the same values,
// with an elapsed time of 1234567 ns, about 1.23 ms.
void BM_FormatAccessLogLine(benchmark::State& state) {
  using namespace std::chrono_literals;
  const quorvia::http::middleware::AccessLogEntry entry{
      .requestId = "api-host/AbCdEfGhIj-000042",
      .method = "GET",
      .host = "localhost:8080",
      .requestURI = "/v1/posts/12345",
      .protocol = "HTTP/1.1",
      .remoteAddr = "192.0.2.10:40000",
      .status = 200,
      .bytes = 612,
      .elapsed = 1234567ns,
  };
  std::string line;
  for (auto _ : state) {
    // Emptying the string keeps its capacity, so later passes reuse the buffer instead of timing
    // its growth.
    line.clear();
    quorvia::http::middleware::appendAccessLogLine(line, entry,
                                                   quorvia::http::middleware::Colour::none);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatAccessLogLine);

}  // namespace
