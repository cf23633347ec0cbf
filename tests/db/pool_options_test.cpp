/*
 * Checks how a pool interprets its limits and how its statistics read as JSON, using pools that
 * are constructed but never asked for a connection.
 */
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "util/json_writer.hpp"

namespace quorvia::db {
namespace {

// Making a pool connects nowhere, so the meaning of its limits shows without a database.
TEST(PoolOptions, IdleLimitIsLoweredToTheOpenLimit) {
  struct Case {
    std::int64_t maxOpen;
    std::int64_t maxIdle;
    std::int64_t idleKept;
  };
  // An open limit of zero or less sets no bound, so an idle limit of 5 stays 5. With 2 open the
  // idle 5 drops to 2, and a negative idle limit is kept as given.
  const std::vector<Case> cases = {
      {30, 30, 30}, {2, 5, 2}, {0, 5, 5}, {-1, 5, 5}, {3, 0, 0}, {3, -2, -2},
  };
  util::WorkPool blocking(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxOpen) + "/" + std::to_string(c.maxIdle));
    Pool pool(PoolOptions{"host=/nonexistent", c.maxOpen, c.maxIdle, std::chrono::seconds(0)},
              blocking);
    EXPECT_EQ(pool.options().maxIdleConns, c.idleKept);
    // A negative open limit is reported as 0.
    EXPECT_EQ(pool.stats().MaxOpenConnections, std::max<std::int64_t>(c.maxOpen, 0));
  }
}

TEST(PoolOptions, StatisticsAreWrittenWithTheirMetricNames) {
  util::WorkPool blocking(1);
  Pool pool(PoolOptions{"host=/nonexistent", 7, 2, std::chrono::minutes(15)}, blocking);
  EXPECT_EQ(util::toJson(pool.stats()),
            R"({"MaxOpenConnections":7,"OpenConnections":0,"InUse":0,"Idle":0,"WaitCount":0,)"
            R"("WaitDuration":0,"MaxIdleClosed":0,"MaxIdleTimeClosed":0,"MaxLifetimeClosed":0})");
}

}  // namespace
}  // namespace quorvia::db
