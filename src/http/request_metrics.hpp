#pragma once

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "http/layer.hpp"
#include "util/exposition.hpp"

namespace quorvia::http {

// The route label of requests that no route pattern claimed: not found, a method outside the
// standard nine, or answered before routing (a preflight, a rate-limit refusal).
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// Counts finished requests by route pattern, method and status, with their latency per route
// pattern, and the requests in flight, for the Prometheus scrape.
//
// Every thread writes a shard of its own, registered once at its first request, so a request
// costs a lookup in its thread's table and a few plain stores: no atomic read-modify-write and
// no cache line shared with another thread. A scrape sums the shards; it may miss requests
// finishing at that moment, never count one twice, and a request's count and its latency
// always agree.
class RequestMetrics {
 public:
  RequestMetrics();
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // route is a route pattern (empty: kUnmatchedRoute); its text is copied the first time it is
  // seen on a thread, and told apart by where it lives, so it must stay where it is: the
  // router's patterns do.
  void record(std::string_view route, boost::beast::http::verb method, unsigned status,
              std::chrono::nanoseconds elapsed);
  void requestStarted() { addInFlight(1); }
  void requestEnded() { addInFlight(-1); }

  // The families quorvia_http_requests_total, quorvia_http_request_duration_seconds and
  // quorvia_http_requests_in_flight.
  void write(util::ExpositionWriter& out) const;

  struct Shard;

 private:
  Shard& shard();
  void addInFlight(int delta);

  const std::size_t slot_;  // this instance's place in every thread's shard table
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Shard>> shards_;  // guarded by mutex_; they live as long as this
};

// The process's request counters, which prometheusMetrics() shows.
RequestMetrics& processRequestMetrics();

// The counting layer: the request's route pattern (as the router left it), method, final status
// and time through the layers inside it. Mounted outside fault recovery, it sees the 500 of a
// crashed handler too.
Step CountRequests(RequestMetrics& metrics = processRequestMetrics());

}  // namespace quorvia::http
