// Folding repeated lines: the first at once, the rest of its second counted into the next line.

#include "log/repeat_fold.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvia::log {
namespace {

using namespace std::chrono_literals;

TEST(RepeatFold, OneLineASecondCarryingWhatItStandsFor) {
  RepeatFold fold;
  const auto t0 = RepeatFold::Clock::now();
  struct Step {
    RepeatFold::Clock::duration at;
    std::uint64_t written;  // 0: no line
  };
  const std::vector<Step> steps = {
      {0ms, 1},     // the first: at once
      {10ms, 0},    // within its second: counted
      {500ms, 0},   //
      {999ms, 0},   //
      {1000ms, 4},  // a second later: itself and the three before it
      {1200ms, 0},  //
      {5000ms, 2},  // after a quiet spell: what was left, and itself
      {5001ms, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count());
    EXPECT_EQ(fold.add(t0 + step.at), step.written);
  }
}

}  // namespace
}  // namespace quorvia::log
