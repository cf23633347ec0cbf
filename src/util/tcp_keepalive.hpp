#pragma once

#include <chrono>

namespace quorvia::util {

// How the sockets to PostgreSQL and Redis notice a peer that vanished from the network without
// closing anything: keepalive probes start after 5 s of silence and repeat every second, and
// after 5 unanswered ones (or 10 s of unacknowledged data, TCP_USER_TIMEOUT) the kernel drops
// the connection. So a dead connection shows within about 10 s instead of the kernel's two
// hours (keepalive) or about fifteen minutes (retransmissions).
inline constexpr std::chrono::seconds kKeepaliveIdle{5};
inline constexpr std::chrono::seconds kKeepaliveInterval{1};
inline constexpr int kKeepaliveCount = 5;
inline constexpr std::chrono::milliseconds kTcpUserTimeout{10000};

// Sets the options above on a connected TCP socket; false when the kernel refused one.
bool applyTcpKeepalive(int fd);

}  // namespace quorvia::util
