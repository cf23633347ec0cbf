#include "support/silent_port.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quorvia::testing {

SilentPort::SilentPort(int port) : port_(port), table_("quorvia_silent_" + std::to_string(port)) {
  // A table of this name left by a test that was killed would drop the port's packets now.
  // Adding a table that exists changes nothing, so this removes one whether it was there or not.
  nft("add table inet " + table_ + "\ndelete table inet " + table_ + "\n");
  nft("table inet " + table_ + " {\n  chain input {\n" +
      "    type filter hook input priority filter - 10; policy accept;\n  }\n}\n");
}

SilentPort::~SilentPort() {
  nft("delete table inet " + table_ + "\n");
}

bool SilentPort::drop() {
  const std::string port = std::to_string(port_);
  return nft("add rule inet " + table_ + " input iif lo tcp dport " + port + " drop\n" +
             "add rule inet " + table_ + " input iif lo tcp sport " + port + " drop\n");
}

bool SilentPort::heal() {
  return nft("flush chain inet " + table_ + " input\n");
}

bool SilentPort::nft(const std::string& script) const {
  FILE* pipe = ::popen("nft -f - 2>&1", "w");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run nft";
    return false;
  }
  std::fputs(script.c_str(), pipe);
  const int status = ::pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << "nft failed (status " << status << ") on:\n" << script;
    return false;
  }
  return true;
}

}  // namespace quorvia::testing
