/*
 * Makes a loopback port fall silent through nft rules that discard its packets, so peers get
 * neither a refusal nor a reset. The constructor clears away tables of dead test processes, then
 * creates its own with an empty chain. Adding rules to that chain silences the port, flushing it
 * restores traffic, and the destructor deletes the table.
 */
#include "support/silent_port.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::testing {

namespace {

constexpr std::string_view kTablePrefix = "quorvia_silent_";

// The tables of silent ports whose test process has ended without removing them (killed, say),
// as "quorvia_silent_<port>_<pid>"; those of running tests are theirs.
std::vector<std::string> abandonedTables() {
  std::vector<std::string> tables;
  FILE* pipe = ::popen("nft list tables 2>/dev/null", "r");
  if (pipe == nullptr)
    return tables;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    const auto at = text.find(kTablePrefix);
    if (at == std::string::npos)
      continue;
    std::string name = text.substr(at);
    name.erase(name.find_last_not_of(" \n") + 1);
    const auto pidAt = name.rfind('_');
    // From "quorvia_silent_6379_4242" the last underscore leads to pid 4242. Text that is not a
    // number gives 0 and is passed over.
    const int pid = std::atoi(name.c_str() + pidAt + 1);
    // Signal 0 only asks whether the process exists. The errno matters because kill also fails,
    // with EPERM, for a live process of another user.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
      tables.push_back(name);
  }
  ::pclose(pipe);
  return tables;
}

}  // namespace

SilentPort::SilentPort(int port)
    : port_(port),
      table_(std::string(kTablePrefix) + std::to_string(port) + "_" + std::to_string(::getpid())) {
  // Tables left by tests that were killed would drop their ports' packets for good.
  for (const std::string& table : abandonedTables())
    nft("delete table inet " + table + "\n");
  nft("table inet " + table_ + " {\n  chain input {\n" +
      "    type filter hook input priority filter - 10; policy accept;\n  }\n}\n");
}

SilentPort::~SilentPort() {
  nft("delete table inet " + table_ + "\n");
}

bool SilentPort::drop() {
  const std::string port = std::to_string(port_);
  // The first rule stops packets to the server and the second its replies, so connections already
  // open fall silent too.
  return nft("add rule inet " + table_ + " input iif lo tcp dport " + port + " drop\n" +
             "add rule inet " + table_ + " input iif lo tcp sport " + port + " drop\n");
}

bool SilentPort::heal() {
  // Flushing removes the rules but keeps the chain, so drop can be called again.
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
