#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quorvia::testing {

// A TCP relay on a free loopback port to 127.0.0.1:upstream that holds every chunk of bytes it
// reads for `delay` before passing it on, in each direction, as a network link of that latency
// would: a round trip through it costs twice the delay. Reading goes on while earlier chunks
// wait, so the relay adds latency, not a limit on how much is in flight. It runs on threads of
// its own (connections spread over them, each kept by one) until it is destroyed, which closes
// every relayed connection. It uses no test framework, so the benchmarks can run it as a program
// of their own.
class DelayProxy {
 public:
  DelayProxy(int upstreamPort, std::chrono::microseconds delay, int threads = 1);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;  // one per thread
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace quorvia::testing
