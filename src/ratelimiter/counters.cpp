/*
 * Keeps two running totals, each raised by one function and read by another.
 */
#include "ratelimiter/counters.hpp"

#include "util/striped_counter.hpp"

namespace quorvia::ratelimiter {
namespace {

// Shared by the whole process, not kept per limiter.
util::StripedCounter refusals;
util::StripedCounter storeFailures;

}  // namespace

std::uint64_t refusedCount() {
  return refusals.total();
}

std::uint64_t storeFailureCount() {
  return storeFailures.total();
}

void countRefusal() {
  refusals.add();
}

void countStoreFailure() {
  storeFailures.add();
}

}  // namespace quorvia::ratelimiter
