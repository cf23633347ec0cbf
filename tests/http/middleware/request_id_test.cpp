// Request IDs: the generated form, the counter, and a given "X-Request-Id".

#include "http/middleware/request_id.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/handler_call.hpp"

namespace quorvia::http::middleware {
namespace {

using testing::callHandler;
using testing::makeRequest;

// Checks IDs made of a prefix, a hyphen and a counter. The prefix comes from the host name and
// random characters, so the other tests pass in a fixed one to get predictable IDs. A
// RequestIdSource holds the counter and is handed to the layer by the test, which makes the
// numbers run on from one request to the next.
TEST(RequestID, PrefixIsHostNameSlashTenLettersOrDigits) {
  // The array is zeroed and its last byte is withheld from gethostname(), so the name is
  // terminated even if it was cut off.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string prefix = makeRequestIdPrefix();
  const std::string expectedHost = host[0] != '\0' ? host : "localhost";
  ASSERT_TRUE(prefix.starts_with(expectedHost + "/")) << prefix;
  EXPECT_TRUE(
      std::regex_match(prefix.substr(expectedHost.size() + 1), std::regex("[A-Za-z0-9]{10}")))
      << prefix;
  // Ten characters out of 62 make an accidental repeat practically impossible.
  EXPECT_NE(makeRequestIdPrefix(), prefix) << "the letters are random";
}

TEST(RequestID, CounterStartsAtOneWithAtLeastSixDigits) {
  RequestIdSource source("host/abcdefghij");
  EXPECT_EQ(source.next(), "host/abcdefghij-000001");
  EXPECT_EQ(source.next(), "host/abcdefghij-000002");
  // Two IDs are already used, so this loop takes numbers 3 to 999,999 and the next is 1,000,000.
  // Six digits are a minimum width: the seventh is added, not cut off.
  for (int i = 3; i < 1'000'000; ++i)
    static_cast<void>(source.next());
  EXPECT_EQ(source.next(), "host/abcdefghij-1000000");
}

TEST(RequestID, ConcurrentRequestsGetDistinctIds) {
  RequestIdSource source("h/0123456789");
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own list, and the outer vector has its full size beforehand, so
      // the source is the one object they contend for.
      for (int i = 0; i < kEach; ++i)
        ids[t].push_back(source.next());
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::set<std::string> distinct;
  for (const auto& list : ids)
    distinct.insert(list.begin(), list.end());
  // Four threads with 2000 IDs each give 8000. Distinctness rules out duplicates, and the presence
  // of 008000 below shows that the count reached its full total.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(distinct.contains("h/0123456789-008000"));
}

TEST(RequestID, LayerTakesTheGivenHeaderAndGeneratesOtherwise) {
  RequestIdSource source("h/0123456789");
  std::string seen;
  const Handler layer =
      RequestID(source)([&](Request& r, Response&) -> boost::asio::awaitable<void> {
        seen = r.requestId;
        co_return;
      });
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string id;
  };
  // The cases share one source, so their order matters. The given ID uses up no number, which
  // leaves 000001 for the second case; an empty header counts as absent and takes 000002.
  const std::vector<Case> cases = {
      {{{"X-Request-Id", "trace-42"}}, "trace-42"},
      {{}, "h/0123456789-000001"},
      {{{"X-Request-Id", ""}}, "h/0123456789-000002"},
  };
  for (const auto& c : cases) {
    auto r = makeRequest("GET", "/", c.headers);
    const Response w = callHandler(layer, r);
    EXPECT_EQ(seen, c.id);
    EXPECT_EQ(w.header("X-Request-Id"), "") << "the ID is not sent back";
  }
}

}  // namespace
}  // namespace quorvia::http::middleware
