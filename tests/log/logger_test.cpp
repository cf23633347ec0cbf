/*
 * Checks the logger from the shape of a single JSON line up to concurrent writers and process
 * exit. Most tests go through a fixture that swaps in its own sink and clock, so each line lands
 * in memory and time moves only when a test assigns it. A line is then compared as raw text where
 * bytes matter (digits, escapes, key order) and parsed back where only the value does. The
 * concurrency test sends real bytes through a pipe instead, and the fatal tests run in a child
 * process because the call under test ends it.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/buffered_output.hpp"
#include "log/caller.hpp"
#include "util/error.hpp"

namespace quorvia::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2024-06-11 10:00:00.123456 UTC
const Clock::time_point kStart = Clock::time_point(1718100000123456us);

// A logger whose lines and clock the test holds.
class LoggerTest : public ::testing::Test {
 protected:
  // Sets the sink and clock last, so they replace whatever the caller put there, while other
  // options such as minLevel and sampling pass through. Both lambdas capture the fixture, so the
  // logger must not be used after the test object is gone.
  Logger makeLogger(LoggerOptions options = {}) {
    options.sink = [this](std::string_view line) { lines.emplace_back(line); };
    // Reads the member at every call, so a test may change the time after the logger has been
    // built.
    options.clock = [this] { return now; };
    return Logger(std::move(options));
  }

  // An index past the end or text that isn't valid JSON throws, which fails the test, so callers
  // check the number of lines first.
  boost::json::object parseLine(std::size_t i) const {
    return boost::json::parse(lines.at(i)).as_object();
  }

  // Each element is one sink call with its trailing newline. Tests that run several cases clear it
  // so that index 0 is the current case's first line.
  std::vector<std::string> lines;
  Clock::time_point now = kStart;
};

// Returns the keys in stored order, so comparing the result with a vector checks position as well
// as presence.
std::vector<std::string> keysOf(const boost::json::object& obj) {
  std::vector<std::string> keys;
  for (const auto& member : obj)
    keys.emplace_back(member.key());
  return keys;
}

TEST_F(LoggerTest, WritesOneJsonLineWithKeysInOrder) {
  Logger logger = makeLogger();
  const std::string addr = ":8080";
  logger.info("server has started", {{"addr", addr}, {"env", "development"}});

  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  ASSERT_TRUE(line.ends_with("}\n"));
  // The first newline found is the last character, so one entry takes exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The caller's value is left open between this prefix and the suffix below, because it holds a
  // line number that moves with edits.
  EXPECT_TRUE(line.starts_with(R"({"level":"info","ts":1718100000.123456,"caller":")")) << line;
  EXPECT_TRUE(line.ends_with(R"(,"msg":"server has started","addr":":8080","env":"development"})"
                             "\n"))
      << line;

  // boost::json::object keeps the order of the text, so this checks the written order too.
  const auto obj = parseLine(0);
  EXPECT_EQ(keysOf(obj), (std::vector<std::string>{"level", "ts", "caller", "msg", "addr", "env"}));
  EXPECT_DOUBLE_EQ(obj.at("ts").as_double(), 1718100000.123456);
}

TEST_F(LoggerTest, TimestampKeepsMicrosecondsAndLeadingZeros) {
  Logger logger = makeLogger();
  // 42 microseconds must be padded to six digits: 1718100000.000042. Without the zeros it would
  // read as .42, a different time.
  now = Clock::time_point(1718100000000042us);
  logger.info("tick");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("ts":1718100000.000042,)"), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, LevelsNamesAndStacktrace) {
  struct Case {
    Level level;
    bool written;
    bool stacktrace;
  };
  // With default options the minimum level is info, so debug yields no line, and of these four
  // levels only error carries a stack trace.
  const std::vector<Case> cases = {
      {Level::debug, false, false},
      {Level::info, true, false},
      {Level::warn, true, false},
      {Level::error, true, true},
  };
  Logger logger = makeLogger();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(levelName(c.level)));
    lines.clear();
    logger.write(c.level, "something happened");
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
    // There is no line to parse for a level that was filtered out.
    if (!c.written)
      continue;
    const auto obj = parseLine(0);
    EXPECT_EQ(obj.at("level").as_string(), levelName(c.level));
    EXPECT_EQ(obj.contains("stacktrace"), c.stacktrace);
    if (c.stacktrace) {
      EXPECT_EQ(keysOf(obj).back(), "stacktrace");
      EXPECT_FALSE(obj.at("stacktrace").as_string().empty());
    }
  }

  // The named functions agree with write(); error puts its trace after the fields.
  lines.clear();
  logger.warn("w");
  logger.error("error closing userstore", {{"error", util::Error::New("bad")}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parseLine(0).at("level").as_string(), "warn");
  EXPECT_EQ(keysOf(parseLine(1)),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "error", "stacktrace"}));
}

TEST_F(LoggerTest, DebugWrittenWhenMinimumLowered) {
  LoggerOptions options;
  options.minLevel = Level::debug;
  Logger logger = makeLogger(std::move(options));
  logger.debug("details");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parseLine(0).at("level").as_string(), "debug");
}

TEST_F(LoggerTest, FieldValueTypes) {
  Logger logger = makeLogger();
  const std::string owned = "owned";
  const std::string_view view = "view";
  logger.info("m", {
                       {"literal", "text"},
                       {"view", view},
                       {"ref", owned},
                       {"moved", std::string("temp")},
                       {"nullcstr", static_cast<const char*>(nullptr)},
                       {"int", -42},
                       {"int64", std::numeric_limits<std::int64_t>::min()},
                       {"uint64", std::numeric_limits<std::uint64_t>::max()},
                       {"double", 1.5},
                       {"nan", std::nan("")},
                       {"true", true},
                       {"false", false},
                       {"error", util::Error::New("connection refused")},
                       {"noerror", util::Error()},
                   });
  ASSERT_EQ(lines.size(), 1u);
  // Compared as text so that the extreme integers are checked digit by digit. JSON has no NaN, so
  // it is written as the string "NaN"; a null C string and an empty error both become null.
  EXPECT_TRUE(lines[0].ends_with(
      R"("msg":"m","literal":"text","view":"view","ref":"owned","moved":"temp","nullcstr":null,)"
      R"("int":-42,"int64":-9223372036854775808,"uint64":18446744073709551615,"double":1.5,)"
      R"("nan":"NaN","true":true,"false":false,"error":"connection refused","noerror":null})"
      "\n"))
      << lines[0];
  const auto obj = parseLine(0);
  EXPECT_TRUE(obj.at("int").is_int64());
  // The value exceeds the int64 range, so the parser can keep it exact only as an unsigned
  // integer.
  EXPECT_TRUE(obj.at("uint64").is_uint64());
  EXPECT_TRUE(obj.at("true").is_bool());
}

TEST_F(LoggerTest, FieldOwnsMovedString) {
  // A field kept beyond the statement that built it must not refer to a dead temporary.
  Field kept("k", std::string(100, 'x'));
  Logger logger = makeLogger();
  logger.info("m", {kept});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parseLine(0).at("k").as_string(), std::string(100, 'x'));
}

TEST_F(LoggerTest, EscapesMessageKeysAndValues) {
  Logger logger = makeLogger();
  logger.info("<script>\nline two", {{"q\"k", "a\\b\t"}});
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The message contains a real newline, which must appear as the two characters \n or it would
  // split the entry in two.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "newline inside the line";
  EXPECT_EQ(line.find('<'), std::string::npos);
  EXPECT_NE(line.find(R"("msg":"\u003cscript\u003e\nline two")"), std::string::npos) << line;
  const auto obj = parseLine(0);
  // Parsing must give the original text back, so the escapes change only the written form, never
  // the value.
  EXPECT_EQ(obj.at("msg").as_string(), "<script>\nline two");
  EXPECT_EQ(obj.at("q\"k").as_string(), "a\\b\t");
}

// __LINE__ and the logging call have to share one source line, which is why formatting is switched
// off around them; splitting them would make the expected number wrong.
TEST_F(LoggerTest, CallerNamesTheCallSite) {
  Logger logger = makeLogger();
  // clang-format off
  const int line = __LINE__; logger.error("boom");
  // clang-format on
  ASSERT_EQ(lines.size(), 1u);
  const auto obj = parseLine(0);
  EXPECT_EQ(obj.at("caller").as_string(), "log/logger_test.cpp:" + std::to_string(line));
}

TEST(CallerFile, TrimsToSourceRoot) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // Each wanted text is the last folder plus the file name, or the bare name when there is no
  // folder. The second path contains two src folders, and mysrc merely ends in those letters.
  const std::vector<Case> cases = {
      {"/work/main/src/api/main.cpp", "api/main.cpp"},
      {"/home/me/src/quorvia/src/util/error.hpp", "util/error.hpp"},
      {"src/log/logger.cpp", "log/logger.cpp"},
      {"/home/mysrc/app/x.cpp", "app/x.cpp"},
      {"/work/main/tests/log/logger_test.cpp", "log/logger_test.cpp"},
      {"main.cpp", "main.cpp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(callerFile(c.path), c.want) << c.path;
}

// The fixture's clock stands still, so all entries of a case fall into one tick. Entry n is
// expected when n is at most the first number, or when n minus it is a multiple of the second.
TEST_F(LoggerTest, SamplingPerTick) {
  struct Case {
    std::string name;
    std::optional<Sampling> sampling;
    int entries;
    std::vector<int> written;  // 1-based numbers of the entries that reach the sink
  };
  std::vector<int> firstHundred;
  for (int i = 1; i <= 100; ++i)
    firstHundred.push_back(i);
  // By default the first 100 pass and then every 100th, so of 250 entries only number 200 is
  // added; 300 is never reached.
  auto defaultWritten = firstHundred;
  defaultWritten.push_back(200);
  auto unsampled = firstHundred;
  for (int i = 101; i <= 250; ++i)
    unsampled.push_back(i);

  // For Sampling{2, 3}, entries 1 and 2 pass, then 2+3=5, 8 and 11. A second number of 0 lets
  // nothing through after the first ones, and nullopt turns sampling off.
  const std::vector<Case> cases = {
      {"default", Sampling{}, 250, defaultWritten},
      {"small", Sampling{2, 3}, 11, {1, 2, 5, 8, 11}},
      {"none after first", Sampling{2, 0}, 5, {1, 2}},
      {"disabled", std::nullopt, 250, unsampled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    LoggerOptions options;
    options.sampling = c.sampling;
    // Each case needs a fresh logger: message, level and second are the same throughout, and the
    // expected numbers start from 1.
    Logger logger = makeLogger(std::move(options));
    for (int i = 1; i <= c.entries; ++i)
      logger.info("request failed", {{"n", i}});
    // The field n shows which entries got through, not just how many.
    std::vector<int> got;
    for (std::size_t i = 0; i < lines.size(); ++i)
      got.push_back(static_cast<int>(parseLine(i).at("n").as_int64()));
    EXPECT_EQ(got, c.written);
  }
}

TEST_F(LoggerTest, SamplingResetsEachTickAndCountsPairsApart) {
  // Starting on a whole second matters: from kStart, with its .123456 fraction, adding 999 ms
  // would already cross into the next tick.
  now = Clock::time_point(1718100000s);  // ticks are the clock's whole seconds
  Logger logger = makeLogger();
  // Clears the lines but not the logger's counts, so repeated bursts of one level and message
  // within a second add up.
  const auto burst = [&](Level level, std::string_view msg, int n) {
    lines.clear();
    for (int i = 0; i < n; ++i)
      logger.write(level, msg);
    return lines.size();
  };
  EXPECT_EQ(burst(Level::info, "a", 150), 100u);
  EXPECT_EQ(burst(Level::info, "b", 150), 100u) << "another message has its own count";
  EXPECT_EQ(burst(Level::warn, "a", 150), 100u) << "another level has its own count";
  now += 999ms;  // still the same second
  // The earlier burst left this pair at 150, so these are entries 151 to 200 and only the last is
  // a multiple of 100.
  EXPECT_EQ(burst(Level::info, "a", 50), 1u) << "entry 200 of the tick";
  now += 1ms;
  EXPECT_EQ(burst(Level::info, "a", 150), 100u) << "a new second starts a new count";
}

// The 2000 entries share one count in one frozen second, so 100 + 1900/100 = 119 lines are
// expected; a lost or doubled increment could change that. The sink appends to a plain vector, so
// the test also relies on the logger calling it from one thread at a time.
TEST_F(LoggerTest, SamplingCountsExactlyAcrossThreads) {
  Logger logger = makeLogger();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        logger.info("same message");
    });
  for (auto& th : threads)
    th.join();
  // Entries 1..100, then 200, 300, ..., 2000.
  EXPECT_EQ(lines.size(), 100u + (kThreads * kPerThread - 100) / 100);
}

// Through a sink of its own or through a buffered writer (standard error's kind, which names the
// stack frames on its own thread), lines of many threads arrive whole, error lines with their
// trace.
TEST(LoggerConcurrency, ThreadsWriteOnlyWholeLines) {
  enum class Output { sink, buffered };
  for (const Output output : {Output::sink, Output::buffered}) {
    SCOPED_TRACE(output == Output::sink ? "sink" : "buffered output");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string all;
    // Must run while the loggers write: the pipe holds far less than the whole output, so without
    // a reader the writes would block for good.
    std::thread reader([&all, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<std::size_t>(n));
    });

    // 6 × 20 lines of 100,000 characters make 12 million bytes of text, well below the 64 MiB
    // limit given to the buffered writer.
    constexpr int kThreads = 6;
    constexpr int kPerThread = 20;
    // Larger than the pipe's buffer, so each write blocks part way and, without the logger's
    // lock or the writer's whole lines, another thread's bytes would land inside the line.
    constexpr std::size_t kTextSize = 100'000;
    {
      // Declared before the logger, which keeps a pointer to it, so it is destroyed after the
      // logger and before the pipe is closed.
      std::optional<BufferedOutput> buffered;
      LoggerOptions options;
      if (output == Output::sink) {
        options.sink = fileDescriptorSink(fds[1]);
      } else {
        // Room for every line, however slowly the writer thread gets through them.
        buffered.emplace(fds[1], BufferedOutputOptions{.maxPending = std::size_t{64} << 20});
        options.output = &*buffered;
      }
      // All entries share one message, so sampling would count them together, while the checks
      // below want every one.
      options.sampling = std::nullopt;
      const Logger logger(std::move(options));
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&logger, t] {
          // Each thread repeats its own letter, so bytes from another thread would show up in the
          // comparison of the text.
          const std::string text(kTextSize, static_cast<char>('a' + t));
          for (int i = 0; i < kPerThread; ++i)
            logger.write(i % 2 == 0 ? Level::info : Level::error, "payload",
                         {{"thread", t}, {"i", i}, {"text", text}});
        });
      for (auto& th : threads)
        th.join();
      logger.sync();
    }
    ::close(fds[1]);
    // The reader stops only at end of file, so the write end has to be closed before this join.
    // After it, the collected text can be read without a lock.
    reader.join();
    ::close(fds[0]);

    std::vector<int> next(kThreads);
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      boost::system::error_code ec;
      // The error code overload reports malformed text instead of throwing, so the failure can
      // name the byte offset.
      const auto value = boost::json::parse(std::string_view(all).substr(start, end - start), ec);
      ASSERT_FALSE(ec) << "broken line at byte " << start;
      const auto& obj = value.as_object();
      const auto t = obj.at("thread").as_int64();
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(obj.at("text").as_string(), std::string(kTextSize, static_cast<char>('a' + t)));
      const auto i = obj.at("i").as_int64();
      // Lines of different threads may mix freely, but within a thread i must run 0, 1, 2 and so
      // on.
      EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "out of the thread's order";
      EXPECT_EQ(obj.at("level").as_string(), i % 2 == 0 ? "info" : "error");
      if (i % 2 == 1)
        EXPECT_FALSE(obj.at("stacktrace").as_string().empty());
      else
        EXPECT_FALSE(obj.contains("stacktrace"));
    }
    EXPECT_EQ(start, all.size()) << "output ends inside a line";
    // Catches lines missing at a thread's end, which the order check alone would not notice.
    EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
  }
}

TEST(LoggerDeathTest, FatalWritesFlushesAndExitsWithOne) {
  // This style runs the test binary anew for the child instead of continuing from a bare fork,
  // which matters when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto fatal = [] {
    LoggerOptions options;
    // The pattern expects this text after the entry's closing brace, so the hook has to run after
    // the line is written and before the process exits.
    options.flush = [] { writeAll(STDERR_FILENO, "flushed\n"); };
    Logger(std::move(options)).fatal("DB_ADDR", {{"attempt", 1}});
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1),
              R"(\{"level":"fatal","ts":[0-9]+\.[0-9]{6},"caller":"log/logger_test\.cpp:[0-9]+",)"
              R"("msg":"DB_ADDR","attempt":1,"stacktrace":".+"\}.*flushed)");
}

TEST(LoggerDeathTest, FatalIsNeverSampledAway) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto fatal = [] {
    LoggerOptions options;
    // Nothing passes as a first entry and nothing afterwards, so the fatal line can appear only if
    // it bypasses sampling.
    options.sampling = Sampling{0, 0};  // would drop every sampled entry
    const Logger logger(std::move(options));
    logger.error("dropped");
    logger.fatal("written");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), R"("msg":"written")");
}

}  // namespace
}  // namespace quorvia::log
