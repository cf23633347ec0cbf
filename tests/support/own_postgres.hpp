#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvia::testing {

// A PostgreSQL cluster of the test's own, for faults that the shared cluster of the test run
// must not suffer, such as being stopped while a server uses it. It is made in a directory of
// its own under /tmp with the machine's PostgreSQL programs, through the helpers of
// scripts/lib.sh (as root they run as the postgres system user), listens on a free loopback
// port only, and holds one database, "quorvia", with the migrations applied. The destructor
// stops it at once and removes its files (kept, with their place printed, when the test has
// failed). Failures are recorded as test failures; ok() tells whether the cluster came up.
//
// A cluster may also be made as a streaming standby of another one on this machine (StandbyOf):
// a copy taken with pg_basebackup -R that follows its primary until it is promoted.
class OwnPostgres {
 public:
  struct StandbyOf {
    int primaryPort;
  };

  OwnPostgres();
  explicit OwnPostgres(StandbyOf primary);
  ~OwnPostgres();
  OwnPostgres(const OwnPostgres&) = delete;
  OwnPostgres& operator=(const OwnPostgres&) = delete;

  bool ok() const noexcept { return !url_.empty(); }
  int port() const noexcept { return port_; }
  // postgres://postgres@127.0.0.1:PORT/quorvia?sslmode=disable, the value for DB_ADDR.
  const std::string& url() const noexcept { return url_; }

  // pg_ctl stop in the given mode ("fast" ends every session at once), waiting until the
  // server has ended.
  bool stop(std::string_view mode = "fast");
  // pg_ctl start, waiting until the server accepts connections.
  bool start();
  // pg_ctl promote, waiting until the standby accepts writes.
  bool promote();
  // Replaces this (stopped) cluster's files with a fresh copy of the primary on primaryPort and
  // starts it as that primary's standby, on its own port as before: a failed primary brought
  // back into the group.
  bool becomeStandbyOf(int primaryPort);

  // The server's own log.
  std::string logText() const;

 private:
  // Runs body with bash after sourcing scripts/lib.sh; $1 is the cluster's folder, $2 the
  // port, $3 extra. False (and a test failure naming what) when it fails.
  bool script(std::string_view what, const std::string& body, const std::string& extra = {});

  std::filesystem::path root_;  // holds pg/ (the data directory) and pg.log
  int port_ = 0;
  std::string url_;
};

}  // namespace quorvia::testing
