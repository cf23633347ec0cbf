#pragma once

#include <string_view>

namespace quorvia::testing {

// A loopback port that was free a moment ago (bound and released), chosen at random below the
// kernel's range for outgoing connections' local ports, so that no client socket takes it
// before the server that it is meant for binds it. Records a test failure and returns 0 when no
// socket can be bound.
int freeTcpPort();

// Opens a TCP connection to 127.0.0.1:port and gives back its descriptor (close-on-exec,
// blocking), or -1 when the connection is refused or fails. Records no failure. source, when
// given, is the local address to connect from (any of 127.0.0.0/8 works on Linux), so a test
// can appear as a client address of its own.
int connectLoopback(int port, std::string_view source = {});

// True when something accepts connections on 127.0.0.1:port right now.
bool canConnect(int port);

}  // namespace quorvia::testing
