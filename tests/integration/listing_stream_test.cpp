// The user listing over 200,000 users through the real binary: the bytes of the whole reply
// sent in chunks as the rows arrive, the server's memory while eight clients list at once, a
// client that leaves in the middle and a database connection lost in the middle.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <iostream>

#include "integration/content_fixture.hpp"
#include "util/base64.hpp"

namespace quorvia::testing::content {
namespace {

// 222,222 accounts in one statement (bench/listing makes the same set): user 1 is the active
// administrator who lists, every tenth of the others is inactive, so 200,000 are listed. Names
// carry characters that the writer escapes; the times are fixed and read in UTC (PGTZ below).
constexpr std::string_view kUsers =
    "INSERT INTO users (id, first_name, last_name, username, email, password, is_active, "
    "role_id, created_at, updated_at) "
    "SELECT n, 'First <' || n || '>', 'Last & ' || n, 'user' || n, 'user' || n || "
    "'@example.com', convert_to('x', 'UTF8'), n = 1 OR n % 10 <> 0, "
    "CASE WHEN n = 1 THEN 3 ELSE 1 + n % 3 END, "
    "timestamptz '2024-01-01 00:00:00+00' + n * interval '1.5 second', "
    "timestamptz '2024-02-01 00:00:00+00' + n * interval '1 second' "
    "FROM generate_series(1, 222222) AS n";
constexpr std::int64_t kAdmin = 1;
constexpr std::size_t kListed = 200000;
// The reply to this listing as the server gave it when it built the whole body in memory
// before sending it (measured with bench/listing on the release build).
constexpr std::size_t kTodaysBodyBytes = 68922240;
constexpr std::string_view kTodaysBodyDigest =
    "173167d824926adad2b6449a4defb92d16939ccb18c51e9fee08244e6eb58720";

constexpr int kClients = 8;
constexpr long kGrowthBoundKiB = 128 * 1024;
constexpr long kKeptBoundKiB = 64 * 1024;
constexpr auto kListingTimeout = 120s;
constexpr std::string_view kLastChunk = "0\r\n\r\n";

Environment listingSettings() {
  // AddressSanitizer keeps freed blocks in quarantines, 256 MiB in all by default, which would
  // look like growth; small ones still catch use after free and let the resident set show what
  // the server holds. The pool's sessions read times in UTC, as the digest above was taken.
  return {{"ASAN_OPTIONS", "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"},
          {"PGTZ", "UTC"}};
}

std::string listingRequest(std::string_view extra = "") {
  return "GET /v1/admin/users HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " +
         accessToken(kAdmin) + "\r\n" + std::string(extra) + "\r\n";
}

// A raw client that sends one request and reads what comes back, keeping only the head and the
// last bytes, so that eight listings at once cost this process little.
struct RawListing {
  std::string head;
  std::string tail;  // the last bytes received
  std::size_t received = 0;
  bool closedByServer = false;
};

int connectTo(int port) {
  const int fd = connectLoopback(port);
  EXPECT_GE(fd, 0) << "cannot connect to port " << port;
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from fd until limit bytes have arrived, the server closes, or timeout passes.
void readInto(int fd, RawListing& out, std::size_t limit, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 65536> chunk{};
  while (out.received < limit && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0)
      continue;
    const ssize_t n = ::recv(fd, chunk.data(), std::min(chunk.size(), limit - out.received), 0);
    if (n <= 0) {
      out.closedByServer = true;
      return;
    }
    const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    if (out.head.size() < 4096)
      out.head.append(got.substr(0, 4096 - out.head.size()));
    out.tail.append(got);
    if (out.tail.size() > 64)
      out.tail.erase(0, out.tail.size() - 64);
    out.received += got.size();
  }
}

// One whole listing with "Connection: close": the server ends it after the last chunk.
RawListing listWhole(int port) {
  RawListing out;
  const int fd = connectTo(port);
  if (fd < 0)
    return out;
  EXPECT_TRUE(sendAll(fd, listingRequest("Connection: close\r\n")));
  readInto(fd, out, SIZE_MAX, kListingTimeout);
  ::close(fd);
  return out;
}

// The pool's figures from the metrics document.
boost::json::object poolFigures(ContentServer& server) {
  const auto reply =
      request(server.port(), "GET", "/v1/debug/vars", "",
              {{"Authorization", "Basic " + util::base64Encode("admin:metrics-password")}});
  const auto body = parseJson(reply.body);
  if (reply.status != 200 || !body || !body->is_object() ||
      !body->as_object().contains("database")) {
    ADD_FAILURE() << "no metrics document: " << reply.status << " " << reply.body;
    return {};
  }
  return body->as_object().at("database").as_object();
}

// Waits until no database connection is in use and at least one is idle in the pool.
bool poolSettles(ContentServer& server, std::chrono::seconds patience = 20s) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto figures = poolFigures(server);
    if (!figures.empty() && figures.at("InUse").as_int64() == 0 &&
        figures.at("Idle").as_int64() >= 1)
      return true;
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "pool: " << boost::json::serialize(figures);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

class ListingStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.process().stderrText();
    ASSERT_TRUE(server_.db().exec(kUsers));
    ASSERT_TRUE(server_.db().exec("ANALYZE users"));
  }

  ContentServer server_{listingSettings()};
};

// The chunked body after head (through its blank line) of a whole reply in wire, decoded; nullopt
// when the chunks do not parse or do not end with the last chunk.
std::optional<std::string> dechunked(std::string_view wire) {
  const auto headEnd = wire.find("\r\n\r\n");
  if (headEnd == std::string_view::npos)
    return std::nullopt;
  std::string body;
  for (std::size_t at = headEnd + 4;;) {
    const auto lineEnd = wire.find("\r\n", at);
    if (lineEnd == std::string_view::npos)
      return std::nullopt;
    const std::size_t size = std::stoul(std::string(wire.substr(at, lineEnd - at)), nullptr, 16);
    at = lineEnd + 2;
    if (size == 0)
      return wire.substr(at) == "\r\n" ? std::optional(body) : std::nullopt;
    if (at + size + 2 > wire.size() || wire.substr(at + size, 2) != "\r\n")
      return std::nullopt;
    body.append(wire.substr(at, size));
    at += size + 2;
  }
}

// The listing arrives as today's bytes (same length, same digest, so the same rows in the same
// order), with today's status and fields in today's order, Transfer-Encoding in place of
// Content-Length.
TEST_F(ListingStream, BodyIsTodaysBytesInChunks) {
  const int fd = connectTo(server_.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, listingRequest("Connection: close\r\n")));
  std::string wire;
  std::array<char, 65536> chunk{};
  const auto giveUp = std::chrono::steady_clock::now() + kListingTimeout;
  for (ssize_t n = 1; n > 0 && std::chrono::steady_clock::now() < giveUp;) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0)
      continue;
    n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0)
      wire.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::string_view head = std::string_view(wire).substr(0, wire.find("\r\n\r\n") + 2);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  std::vector<std::string> names;
  for (std::size_t at = head.find("\r\n") + 2; at < head.size(); at = head.find("\r\n", at) + 2)
    names.emplace_back(head.substr(at, head.find(':', at) - at));
  EXPECT_EQ(names, (std::vector<std::string>{"Vary", "Content-Type", "Connection", "Date",
                                             "Transfer-Encoding"}));
  EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string_view::npos);
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string_view::npos);
  const auto body = dechunked(wire);
  ASSERT_TRUE(body) << "not a whole chunked body";
  EXPECT_EQ(body->size(), kTodaysBodyBytes);
  EXPECT_EQ(util::sha256Hex(*body), kTodaysBodyDigest);
  // The access log counts the body's bytes as they went out in chunks.
  EXPECT_TRUE(server_.process().waitForStdout(
      " - 200 " + std::to_string(kTodaysBodyBytes) + "B in ", kLogTimeout))
      << server_.process().stdoutText();
}

// Eight listings at once add less than 128 MiB to the server's resident set at its peak, and
// afterwards it is back within 64 MiB of where it was.
TEST_F(ListingStream, EightListingsAtOnceKeepMemoryBounded) {
  const pid_t pid = server_.process().pid();
  // One listing first: what every listing needs once (statements, thread caches) is in place.
  const RawListing warmUp = listWhole(server_.port());
  ASSERT_NE(warmUp.tail.find("]}\n"), std::string::npos) << "the listing did not end";
  const long before = residentKiB(pid);
  ASSERT_GT(before, 0);
  ASSERT_TRUE(resetPeakResident(pid)) << "the peak resident set cannot be reset here";

  std::vector<std::future<RawListing>> listings;
  for (int i = 0; i < kClients; ++i)
    listings.push_back(std::async(std::launch::async, [&] { return listWhole(server_.port()); }));
  for (auto& listing : listings) {
    const RawListing got = listing.get();
    EXPECT_TRUE(got.head.starts_with("HTTP/1.1 200 OK\r\n")) << got.head.substr(0, 200);
    EXPECT_TRUE(got.tail.ends_with(kLastChunk)) << "a listing did not end: " << got.received;
    EXPECT_GT(got.received, kTodaysBodyBytes);
  }
  const long peak = peakResidentKiB(pid);
  // Freed memory goes back to the system a moment after the replies.
  long after = residentKiB(pid);
  for (int i = 0; i < 50 && after - before >= kKeptBoundKiB; ++i) {
    std::this_thread::sleep_for(100ms);
    after = residentKiB(pid);
  }
  RecordProperty("rss_kib_before", static_cast<int>(before));
  RecordProperty("rss_kib_peak", static_cast<int>(peak));
  RecordProperty("rss_kib_after", static_cast<int>(after));
  std::cout << "resident set: " << before << " KiB before, peak " << peak << " KiB, " << after
            << " KiB after\n";
  EXPECT_LT(peak - before, kGrowthBoundKiB) << before << " KiB before, peak " << peak << " KiB";
  EXPECT_LT(after - before, kKeptBoundKiB) << before << " KiB before, " << after << " KiB after";
}

// A client that reads part of the listing and leaves: the server lets go of the statement, its
// database connection goes back to the pool, and the next listing is whole.
TEST_F(ListingStream, AClientLeavingMidReplyGivesTheConnectionBack) {
  ASSERT_TRUE(listWhole(server_.port()).tail.ends_with(kLastChunk));
  const int fd = connectTo(server_.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, listingRequest()));
  RawListing part;
  readInto(fd, part, 256 * 1024, 60s);
  ASSERT_EQ(part.received, 256u * 1024) << part.head.substr(0, 200);
  // A reset rather than an orderly close: the server's next write fails at once.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);

  EXPECT_TRUE(poolSettles(server_));
  EXPECT_TRUE(server_.process().waitForStderr(R"("msg":"reply cut short")", 20s));
  const RawListing next = listWhole(server_.port());
  EXPECT_TRUE(next.tail.ends_with(kLastChunk));
  EXPECT_TRUE(server_.process().running()) << server_.process().describeExit();
}

// A client that stops reading without leaving is cut at the server's write timeout (30 s): the
// statement is let go, the database connection goes back to the pool, and what the client then
// finds on its socket is a reply without its end.
TEST_F(ListingStream, AStoppedReaderIsCutAtTheWriteTimeout) {
  const int fd = connectTo(server_.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, listingRequest()));
  RawListing got;
  readInto(fd, got, 64 * 1024, 60s);
  ASSERT_EQ(got.received, 64u * 1024);
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(poolSettles(server_, 90s));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 20s) << "cut long before the timeout";
  EXPECT_TRUE(server_.process().waitForStderr(R"("msg":"reply cut short")", 20s));
  readInto(fd, got, SIZE_MAX, kListingTimeout);
  ::close(fd);
  EXPECT_TRUE(got.closedByServer);
  EXPECT_FALSE(got.tail.ends_with(kLastChunk)) << "the cut reply ended as a whole one";
  EXPECT_TRUE(listWhole(server_.port()).tail.ends_with(kLastChunk));
}

// The database connection breaks after the first bytes went out: the reply ends without its last
// chunk and the connection closes, so the client sees a cut reply; the failure is logged, and the
// next listing is whole again.
TEST_F(ListingStream, ADatabaseFailureMidReplyCutsTheReply) {
  const int fd = connectTo(server_.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, listingRequest()));
  RawListing got;
  readInto(fd, got, 64 * 1024, 60s);
  ASSERT_EQ(got.received, 64u * 1024);
  // While this client does not read, the server waits to write, its cursor's transaction open.
  std::optional<std::string> terminated;
  for (int i = 0; i < 200 && terminated != "1"; ++i) {
    if (i > 0)
      std::this_thread::sleep_for(50ms);
    terminated = server_.db().queryValue(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid() "
        "AND state = 'idle in transaction'");
  }
  ASSERT_EQ(terminated, "1");
  readInto(fd, got, SIZE_MAX, kListingTimeout);
  ::close(fd);
  EXPECT_TRUE(got.closedByServer);
  EXPECT_FALSE(got.tail.ends_with(kLastChunk)) << "the cut reply ended as a whole one";
  EXPECT_LT(got.received, kTodaysBodyBytes);
  EXPECT_TRUE(server_.process().waitForStderr(R"("msg":"reply cut short")", 20s));

  const RawListing next = listWhole(server_.port());
  EXPECT_TRUE(next.tail.ends_with(kLastChunk));
}

// A post read gives today's bytes whatever its number of comments: a few in one whole body with
// its length, thousands in chunks as their rows arrive.
TEST(PostReadStream, CommentsOfAnySizeAreTodaysBytes) {
  ContentServer server(listingSettings());
  ASSERT_TRUE(server.ready()) << server.process().stderrText();
  ASSERT_TRUE(server.db().exec(
      "INSERT INTO users (id, first_name, last_name, username, email, password, is_active, "
      "role_id, created_at) SELECT n, 'F', 'L', 'u<' || n || '>', 'u' || n || '@example.com', "
      "convert_to('x', 'UTF8'), true, 1, timestamptz '2024-01-01 00:00:00+00' FROM "
      "generate_series(1, 50) AS n"));
  // The digests and sizes are those of the replies built whole in memory.
  struct Case {
    std::int64_t post;
    int comments;
    bool chunked;
    std::size_t bytes;
    std::string_view digest;
  };
  const std::vector<Case> cases = {
      {101, 5, false, 2002, "d2faa554b4e6af37ca1a3830cfdb3c1761beb76d7e2fb3ea2d1ef477440b4b03"},
      {102, 3000, true, 986578, "d4a0c6dd162bedad649aa0261e54453dfa56c582802bc7d456ff355cb396f432"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comments);
    ASSERT_TRUE(server.db().exec(
        "INSERT INTO posts (id, content, title, user_id, tags, created_at, updated_at) VALUES "
        "($1::bigint, 'Content & more', 'Title <' || $1 || '>', 1, ARRAY['a', 'b'], "
        "timestamptz '2024-03-01 00:00:00+00', timestamptz '2024-03-02 00:00:00+00')",
        {std::to_string(c.post)}));
    ASSERT_TRUE(server.db().exec(
        "INSERT INTO comments (post_id, user_id, content, created_at) SELECT $1::bigint, "
        "1 + n % 50, 'Comment \"' || n || '\" on ' || $1, timestamptz '2024-04-01 "
        "00:00:00+00' + n * interval '1 minute' FROM generate_series(1, $2::int) AS n",
        {std::to_string(c.post), std::to_string(c.comments)}));
    const auto reply = server.call("GET", "/v1/posts/" + std::to_string(c.post), kAdmin);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    EXPECT_EQ(reply.header("Transfer-Encoding").has_value(), c.chunked);
    EXPECT_EQ(reply.header("Content-Length").has_value(), !c.chunked);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body.size(), c.bytes);
    EXPECT_EQ(util::sha256Hex(reply.body), c.digest);
  }
}

}  // namespace
}  // namespace quorvia::testing::content
