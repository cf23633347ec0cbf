#include "support/own_postgres.hpp"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/server_process.hpp"
#include "support/tcp.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

// initdb, a start and the migrations take a few seconds; a loaded machine may need far more.
constexpr auto kScriptTimeout = 120s;
// Another process may take the chosen port between the probe and the start.
constexpr int kStartAttempts = 3;

const std::string kLib = std::string(QUORVIA_SOURCE_DIR) + "/scripts/lib.sh";
const std::string kMigrate = std::string(QUORVIA_SOURCE_DIR) + "/scripts/migrate";

// Settings of a cluster that lives for one test: durability is worth nothing here.
constexpr const char* kInit = R"(
give_to_pg "$1"
pg_init "$1/pg" "$1/initdb.log"
)";
constexpr const char* kConfigureAndStart = R"(
pg_write_conf "$1/pg" "$2" "fsync = off" "full_page_writes = off" "synchronous_commit = off"
pg_start "$1/pg" "$1/pg.log"
)";
constexpr const char* kStart = R"(pg_start "$1/pg" "$1/pg.log")";
// $3 is the primary's port. The copy keeps the primary's settings but not the wait for a
// synchronous standby: once promoted it has none of its own.
constexpr const char* kFollow = R"(
rm -rf "$1/pg"
as_pg "$PG_BIN/pg_basebackup" -h 127.0.0.1 -p "$3" -U postgres -D "$1/pg" -R -X stream -c fast
sed -i '/^synchronous_standby_names/d' "$1/pg/postgresql.auto.conf"
pg_write_conf "$1/pg" "$2" "fsync = off" "full_page_writes = off"
pg_start "$1/pg" "$1/pg.log"
)";
constexpr const char* kRemove = R"(pg_stop "$1/pg" immediate)";

}  // namespace

OwnPostgres::OwnPostgres() {
  // Under /tmp rather than $TMPDIR: the postgres user must be able to reach it.
  std::string pattern = "/tmp/quorvia-own-pg.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    reportFailure("OwnPostgres: cannot create " + pattern + ": " + std::strerror(errno));
    return;
  }
  root_ = pattern;
  if (!script("initdb", "require_pg_server" + std::string(kInit)))
    return;
  bool started = false;
  for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) {
    port_ = freeTcpPort();
    started = script(attempt + 1 < kStartAttempts ? "" : "start", kConfigureAndStart);
  }
  if (!started)
    return;
  const std::string admin =
      "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable";
  const std::string database =
      "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/quorvia?sslmode=disable";
  if (!script("create the database", "psql_q '" + admin + "' -c 'CREATE DATABASE quorvia'") ||
      !script("migrate", "'" + kMigrate + "' '" + database + "' >/dev/null"))
    return;
  url_ = database;
}

OwnPostgres::OwnPostgres(StandbyOf primary) {
  std::string pattern = "/tmp/quorvia-own-pg.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    reportFailure("OwnPostgres: cannot create " + pattern + ": " + std::strerror(errno));
    return;
  }
  root_ = pattern;
  if (!script("prepare", R"(require_pg_server
give_to_pg "$1")"))
    return;
  port_ = freeTcpPort();
  if (becomeStandbyOf(primary.primaryPort))
    url_ = "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/quorvia?sslmode=disable";
}

OwnPostgres::~OwnPostgres() {
  if (root_.empty())
    return;
  script("stop", kRemove);
  if (::testing::Test::HasFailure()) {
    std::cerr << "files of the own PostgreSQL cluster kept in " << root_.string() << "\n";
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

bool OwnPostgres::stop(std::string_view mode) {
  return script("stop",
                R"(as_pg "$PG_BIN/pg_ctl" -D "$1/pg" -m )" + std::string(mode) + " -w -t 60 stop");
}

bool OwnPostgres::start() {
  return script("start", kStart);
}

bool OwnPostgres::promote() {
  return script("promote", R"(as_pg "$PG_BIN/pg_ctl" -D "$1/pg" -w -t 60 promote >/dev/null)");
}

bool OwnPostgres::becomeStandbyOf(int primaryPort) {
  return script("standby", std::string(kFollow), std::to_string(primaryPort));
}

std::string OwnPostgres::logText() const {
  return readFile(root_ / "pg.log");
}

bool OwnPostgres::script(std::string_view what, const std::string& body, const std::string& extra) {
  const std::string program =
      "set -euo pipefail\nsource '" + kLib + "'\nexec >&2\n" + body;  // all output into stderr
  ServerProcess shell(
      Environment{}, "/bin/bash",
      {"-c", program, "own-postgres", root_.string(), std::to_string(port_), extra});
  const auto status = shell.waitExit(kScriptTimeout);
  if (status == 0)
    return true;
  if (!what.empty())
    reportFailure("OwnPostgres: " + std::string(what) + " failed (" + shell.describeExit() +
                  "): " + shell.stderrText());
  return false;
}

}  // namespace quorvia::testing
