#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorvia::fuzz {

[[noreturn]] inline void checkFailed(const char* file, int line, const char* condition,
                                     std::string_view what) {
  std::fprintf(stderr, "%s:%d: check failed: %s: %.*s\n", file, line, condition,
               static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace quorvia::fuzz

// A property that a fuzz target checks beyond "no crash". A failure aborts at once, which
// libFuzzer reports as a crash (and keeps the input) and the replay test as a failed run.
#define FUZZ_CHECK(condition, what)                                       \
  do {                                                                    \
    if (!(condition))                                                     \
      ::quorvia::fuzz::checkFailed(__FILE__, __LINE__, #condition, what); \
  } while (false)
