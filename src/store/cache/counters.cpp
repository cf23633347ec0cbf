/*
 * Counts cache hits, misses and errors for the whole process in three striped counters, whose
 * totals are read one after another, so a snapshot taken under load may mix moments.
 */
#include "store/cache/counters.hpp"

#include "util/striped_counter.hpp"

namespace quorvia::store::cache {
namespace {

util::StripedCounter hits;
util::StripedCounter misses;
util::StripedCounter errors;

}  // namespace

CacheCounters cacheCounters() {
  return CacheCounters{hits.total(), misses.total(), errors.total()};
}

void countCacheHit() {
  hits.add();
}

void countCacheMiss() {
  misses.add();
}

void countCacheError() {
  errors.add();
}

}  // namespace quorvia::store::cache
