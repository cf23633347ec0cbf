#pragma once

#include <functional>

#include "db/pool.hpp"
#include "http/prometheus.hpp"

namespace quorvia::api {

// Registers the database pool's figures, the same as the metrics document's "database" member,
// each read from stats at the moment of a scrape.
void publishPoolFigures(http::MetricRegistry& registry,
                        const std::function<db::PoolStats()>& stats);

}  // namespace quorvia::api
