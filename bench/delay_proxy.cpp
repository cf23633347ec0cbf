// The delay proxy of the tests as a program, for the benchmark of a database far away:
//   quorvia-bench-delay-proxy UPSTREAM_PORT DELAY_MICROSECONDS [THREADS]
// relays a free loopback port to 127.0.0.1:UPSTREAM_PORT with that delay in each direction on
// THREADS threads (1), prints the port it listens on and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "support/delay_proxy.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s UPSTREAM_PORT DELAY_MICROSECONDS [THREADS]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the relay's thread, which inherits it
  const quorvia::testing::DelayProxy proxy(std::atoi(argv[1]),
                                           std::chrono::microseconds(std::atoll(argv[2])),
                                           argc == 4 ? std::atoi(argv[3]) : 1);
  std::printf("%d\n", proxy.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
