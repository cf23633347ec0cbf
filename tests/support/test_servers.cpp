/*
 * Reads a file of KEY=VALUE lines into a TestServers and keeps it for the whole process.
 * testServers parses on its first call and records the stored error on every call.
 * parseServersFile remembers the first problem it meets, and any problem clears all fields, so
 * callers never see a partly filled set.
 */
#include "support/test_servers.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>

#include "support/failure.hpp"

namespace quorvia::testing {
namespace {

struct Parsed {
  TestServers servers;
  std::string error;  // empty when the file was complete
};

// Strips one matching pair of quotes. The size check keeps a lone quote character from counting as
// both ends.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

Parsed parseServersFile(const std::string& path) {
  Parsed parsed;
  std::ifstream in(path);
  if (!in) {
    parsed.error = "test servers file " + path +
                   " is missing: start the servers with `scripts/test-servers start DIR` (ctest "
                   "does it) or point QUORVIA_TEST_SERVERS_FILE at a servers.env";
    return parsed;
  }
  std::map<std::string, std::string, std::less<>> values;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    // Splits at the first '=', so a URL value that ends in "?sslmode=disable" stays whole. When a
    // key occurs twice, the later line wins.
    const auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string::npos)
      continue;
    values[line.substr(0, eq)] = std::string(unquote(std::string_view(line).substr(eq + 1)));
  }
  auto take = [&](std::string_view key, std::string& out) {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) {
      if (parsed.error.empty())
        parsed.error = "test servers file " + path + " has no " + std::string(key);
      return;
    }
    out = it->second;
  };
  std::string port;
  take("QUORVIA_TEST_PG_URL", parsed.servers.pgUrl);
  take("QUORVIA_TEST_PG_TEMPLATE", parsed.servers.pgTemplate);
  take("QUORVIA_TEST_PG_PORT", port);
  take("QUORVIA_TEST_PG_CTL", parsed.servers.pgCtl);
  take("QUORVIA_TEST_REDIS_ADDR", parsed.servers.redisAddr);
  if (!port.empty()) {
    const auto [end, ec] =
        std::from_chars(port.data(), port.data() + port.size(), parsed.servers.pgPort);
    // from_chars stops at the first character that is not a digit without reporting an error, so
    // the comparison with the end is what rejects "5432x".
    if (ec != std::errc() || end != port.data() + port.size() || parsed.servers.pgPort <= 0) {
      parsed.servers.pgPort = 0;
      if (parsed.error.empty())
        parsed.error =
            "test servers file " + path + ": QUORVIA_TEST_PG_PORT is not a port: " + port;
    }
  }
  if (!parsed.error.empty())
    parsed.servers = {};
  return parsed;
}

}  // namespace

std::string serversFilePath() {
  const char* path = std::getenv("QUORVIA_TEST_SERVERS_FILE");
  return (path && *path) ? path : QUORVIA_TEST_SERVERS_FILE;
}

const TestServers& testServers() {
  static const Parsed parsed = parseServersFile(serversFilePath());
  if (!parsed.error.empty())
    reportFailure(parsed.error);
  return parsed.servers;
}

}  // namespace quorvia::testing
