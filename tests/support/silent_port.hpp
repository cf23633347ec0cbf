#pragma once

#include <string>

namespace quorvia::testing {

// Makes a loopback port silent, as a server that vanished from the network is: every packet to
// or from it is dropped on arrival, so nothing is refused or reset and both sides simply hear
// nothing. The drop rules live in an nftables table of this object's own, named after the
// port and the test process, and match that port alone. The constructor removes the tables that
// killed tests left behind (their processes are gone); the destructor removes its own, also
// when the test failed. Needs root and the nft program (package nftables). Failures are
// recorded as test failures.
class SilentPort {
 public:
  explicit SilentPort(int port);
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // Starts dropping the port's packets; false (and a test failure) when nft refused.
  bool drop();
  // Lets them through again.
  bool heal();

 private:
  bool nft(const std::string& script) const;

  int port_;
  std::string table_;
};

}  // namespace quorvia::testing
