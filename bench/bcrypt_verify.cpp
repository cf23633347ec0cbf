// quorvia-bench-bcrypt: the yardstick of the log-in benchmark, and the seed's password hash.
//
//   quorvia-bench-bcrypt hash PASSWORD
//       prints a bcrypt hash of PASSWORD at the server's cost (10), made like the server makes
//       the hashes of new accounts
//   quorvia-bench-bcrypt verify THREADS SECONDS
//       runs bcrypt comparisons of one password with its cost-10 hash on THREADS threads for
//       SECONDS seconds, through the same comparison the log-in runs, and prints
//       "verifications/s: N"; bench/run pins it to the server's cores with taskset
//
// Both end with status 1 and a message on standard error when bcrypt fails.

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/password.hpp"

namespace {

constexpr std::string_view kPassword = "bench-password-1";

int usage() {
  std::fprintf(stderr,
               "usage: quorvia-bench-bcrypt hash PASSWORD\n"
               "       quorvia-bench-bcrypt verify THREADS SECONDS\n");
  return 2;
}

bool positive(std::string_view text, unsigned& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

int hash(std::string_view password) {
  auto hashed = quorvia::store::bcryptHash(password);
  if (!hashed) {
    std::fprintf(stderr, "%s\n", hashed.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", hashed.value().c_str());
  return 0;
}

int verify(unsigned threads, unsigned seconds) {
  auto hashed = quorvia::store::bcryptHash(kPassword);
  if (!hashed) {
    std::fprintf(stderr, "%s\n", hashed.error().text().c_str());
    return 1;
  }
  const std::string stored = hashed.value();
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> done{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        if (quorvia::store::bcryptCompare(stored, kPassword)) {
          failed = true;
          return;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& worker : workers)
    worker.join();
  // Work still running at the end counts in full, so the elapsed time runs to the last one.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (failed) {
    std::fprintf(stderr, "bcrypt comparison failed\n");
    return 1;
  }
  std::printf("verifications/s: %.1f\n", static_cast<double>(done.load()) / elapsed.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "hash")
    return hash(args[1]);
  unsigned threads = 0;
  unsigned seconds = 0;
  if (args.size() == 3 && args[0] == "verify" && positive(args[1], threads) &&
      positive(args[2], seconds)) {
    return verify(threads, seconds);
  }
  return usage();
}
