#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvia::store::cache {

// A Redis server's place on the network.
struct HostPort {
  std::string host;
  int port = 0;
};

// Splits "host:port", "[v6-address]:port" or ":port" (the local host). The port must be a decimal
// number from 1 to 65535.
util::Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace quorvia::store::cache
