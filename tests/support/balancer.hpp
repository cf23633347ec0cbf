#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvia::testing {

// nginx on a loopback port of its own as the load balancer of a group of server instances, the
// way a fleet is deployed: round robin over kept-alive upstream connections, an idempotent
// request tried on the next instance after a connection error or timeout, and the client's
// address handed on in X-Real-IP (forwarding headers the client sent are replaced, so it cannot
// choose its own address). nginx runs as one foreground process without a master, so the
// ServerProcess holding it is all there is to stop; its configuration and logs live in a
// temporary directory.
class Balancer {
 public:
  explicit Balancer(const std::vector<int>& upstreamPorts);
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  // True once nginx accepts connections on port().
  bool ready() const noexcept { return ready_; }
  int port() const noexcept { return port_; }
  ServerProcess& process() { return *process_; }

  // The access log (one line per request: status, then the instances tried with their
  // statuses, as "127.0.0.1:P1, 127.0.0.1:P2" and "502, 200" when a request was retried) and
  // the error log, for figures and failure messages. nginx buffers neither.
  std::string accessLog() const;
  std::string errorLog() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
  bool ready_ = false;
};

// The nginx program of this machine (found on PATH or in /usr/sbin); empty when it is not
// installed (scripts/install-deps installs it).
std::string nginxBinary();

}  // namespace quorvia::testing
