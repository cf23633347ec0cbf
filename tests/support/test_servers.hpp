#pragma once

#include <string>

namespace quorvia::testing {

// The PostgreSQL and Redis servers that the test run started, as described by servers.env.
struct TestServers {
  std::string pgUrl;       // admin URL, database "postgres"
  std::string pgTemplate;  // database with the schema applied, template of every TestDatabase
  int pgPort = 0;
  std::string pgCtl;      // command prefix that runs pg_ctl for that cluster
  std::string redisAddr;  // host:port
};

// The path of servers.env: the environment variable QUORVIA_TEST_SERVERS_FILE when set,
// otherwise the file the build's fixture writes.
std::string serversFilePath();

// The parsed servers.env, read once per process. When the file is missing or incomplete, every
// call records a test failure naming the problem and returns empty values.
const TestServers& testServers();

}  // namespace quorvia::testing
