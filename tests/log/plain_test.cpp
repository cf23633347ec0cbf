/*
 * Checks the plain log line in two steps: first the timestamp alone, as a function of a given time
 * point, then the complete line as captured from standard error. The timestamp cases switch the
 * process-wide TZ variable through a scope object, which restores it before the next case begins.
 * The line cases run at an unknown current time, so they match the prefix by its shape and compare
 * only the text after it exactly.
 */
#include "log/plain.hpp"
#include "log/standard_streams.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace quorvia::log {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the test's duration and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned. When TZ is unset, old_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv("TZ"))
      old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(PlainLine, TimestampIsLocalTime) {
  // 2006-01-02 15:04:05 UTC
  const auto time = std::chrono::system_clock::time_point(1136214245s + 999ms);
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX offsets count westwards: EST5 gives 15 - 5 = 10 hours, and JST-9 gives 15 + 9 = 24,
  // which is midnight of the next day. The extra 999 ms must be cut off, not rounded up to second
  // 06.
  for (const Case& c : {Case{"UTC0", "2006/01/02 15:04:05"}, Case{"EST5", "2006/01/02 10:04:05"},
                        Case{"JST-9", "2006/01/03 00:04:05"}}) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(localTimestamp(time), c.want) << c.tz;
  }
}

TEST(PlainLine, WritesPrefixedLineToStandardError) {
  struct Case {
    std::string text;
    std::string wantTail;
  };
  const std::vector<Case> cases = {
      {"listen tcp :8080: bind: address already in use",
       " listen tcp :8080: bind: address already in use\n"},
      {"already terminated\n", " already terminated\n"},
      {"", " \n"},
  };
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})");
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    writePlainLine(c.text);
    flushStandardStreams();
    const std::string out = ::testing::internal::GetCapturedStderr();
    // The prefix is 10 characters of date, a space and 8 of time, 19 in all. A shorter capture has
    // to stop here, since substr(19) would throw on it.
    ASSERT_GE(out.size(), 19u) << out;
    EXPECT_TRUE(std::regex_search(out, prefix)) << out;
    EXPECT_EQ(out.substr(19), c.wantTail);
  }
}

}  // namespace
}  // namespace quorvia::log
