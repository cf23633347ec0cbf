/*
 * Starts a private PgBouncer for a test: the constructor makes a directory, writes the user list
 * and configuration there, and runs the program on a probed port. Success shows only in ready_; a
 * step that fails records a test failure and leaves it false. The destructor and logText()
 * therefore cope with an object that has no directory or no process.
 */
#include "support/own_pgbouncer.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/tcp.hpp"

namespace quorvia::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
// Another process may take the chosen port between the probe and the start.
constexpr int kStartAttempts = 3;

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Closing first flushes the text, so a write that fails late also shows in good(). The chmod
  // makes the mode independent of the umask.
  out.close();
  return out.good() && ::chmod(path.c_str(), 0644) == 0;
}

}  // namespace

std::string pgbouncerBinary() {
  // The first executable candidate wins; PATH is not searched.
  for (const char* candidate : {"/usr/sbin/pgbouncer", "/usr/bin/pgbouncer"}) {
    if (::access(candidate, X_OK) == 0)
      return candidate;
  }
  return {};
}

OwnPgBouncer::OwnPgBouncer(int postgresPort, int poolSize) {
  const std::string binary = pgbouncerBinary();
  if (binary.empty()) {
    reportFailure("OwnPgBouncer: pgbouncer is not installed; run scripts/install-deps");
    return;
  }
  // Under /tmp and readable by all: as root, PgBouncer reads its files as the postgres user.
  std::string pattern = "/tmp/quorvia-pgbouncer.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real directory name. It creates
  // the directory for its owner alone, hence the chmod.
  if (!::mkdtemp(pattern.data()) || ::chmod(pattern.c_str(), 0755) != 0) {
    reportFailure("OwnPgBouncer: cannot create " + pattern + ": " + std::strerror(errno));
    return;
  }
  dir_ = pattern;
  if (!writeFile(dir_ + "/userlist.txt", "\"postgres\" \"\"\n")) {
    reportFailure("OwnPgBouncer: cannot write " + dir_ + "/userlist.txt");
    return;
  }
  for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
    // Each attempt probes for a port again and rewrites the configuration with it, since the port
    // may be what made the last one fail.
    port_ = freeTcpPort();
    const std::string config =
        "[databases]\n* = host=127.0.0.1 port=" + std::to_string(postgresPort) +
        "\n\n[pgbouncer]\n"
        "listen_addr = 127.0.0.1\n"
        "listen_port = " +
        std::to_string(port_) +
        "\n"
        "unix_socket_dir =\n"
        "auth_type = trust\n"
        "auth_file = " +
        dir_ +
        "/userlist.txt\n"
        "pool_mode = transaction\n"
        "default_pool_size = " +
        std::to_string(poolSize) +
        "\n"
        "min_pool_size = 0\n"
        "reserve_pool_size = 0\n"
        "max_client_conn = 1000\n"
        "server_reset_query =\n" +
        (::geteuid() == 0 ? "user = postgres\n" : "");
    if (!writeFile(dir_ + "/pgbouncer.ini", config)) {
      reportFailure("OwnPgBouncer: cannot write " + dir_ + "/pgbouncer.ini");
      return;
    }
    process_ = std::make_unique<ServerProcess>(Environment{}, binary,
                                               std::vector<std::string>{dir_ + "/pgbouncer.ini"});
    // The log line names the port, so what answers there is this PgBouncer.
    ready_ = process_->waitForPort(port_, kStartTimeout) &&
             process_->waitForStderr("listening on 127.0.0.1:" + std::to_string(port_), 5s);
    // Earlier attempts fail silently; only the last one records a failure, with the exit state and
    // log of its own process.
    if (!ready_ && attempt + 1 == kStartAttempts)
      reportFailure("OwnPgBouncer: did not start (" + process_->describeExit() +
                    "): " + process_->stderrText());
  }
}

OwnPgBouncer::~OwnPgBouncer() {
  // The process goes first, so nothing still uses the directory when it is removed.
  process_.reset();
  if (dir_.empty())
    return;
  if (::testing::Test::HasFailure()) {
    std::cerr << "files of the own PgBouncer kept in " << dir_ << "\n";
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string OwnPgBouncer::through(const std::string& url) const {
  static const std::regex hostAndPort(R"(@[^/@]+/)");
  return std::regex_replace(url, hostAndPort, "@127.0.0.1:" + std::to_string(port_) + "/",
                            std::regex_constants::format_first_only);
}

std::string OwnPgBouncer::logText() const {
  // There is no process when the constructor returned before its first start.
  return process_ ? process_->stderrText() : std::string();
}

}  // namespace quorvia::testing
