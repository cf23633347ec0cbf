#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace quorvia::testing {

// A Redis server of the test's own on a free loopback port, which the test may stop, freeze and
// start again without disturbing the shared Redis of the run. It keeps nothing on disk, so each
// start is empty. Failures are recorded as fatal test failures (use ASSERT_NO_FATAL_FAILURE).
class OwnRedis {
 public:
  explicit OwnRedis(std::vector<std::string> extraArgs = {});

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void start();
  // Ends the server the hard way, as a crash would: its connections are simply gone.
  void kill();
  // SIGSTOP: connections stay open and the kernel still accepts new ones, but nothing answers.
  void freeze();
  // SIGCONT after freeze().
  void thaw();

 private:
  int port_;
  std::vector<std::string> extraArgs_;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace quorvia::testing
