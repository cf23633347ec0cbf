#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

namespace quorvia::testing {

// A TCP relay on a free loopback port to 127.0.0.1:upstream that holds every chunk of bytes it
// reads for `delay` before passing it on, in each direction, as a network link of that latency
// would: a round trip through it costs twice the delay. Reading goes on while earlier chunks
// wait, so the relay adds latency, not a limit on how much is in flight. It runs on a thread of
// its own until it is destroyed, which closes every relayed connection. It uses no test
// framework, so the benchmarks can run it as a program of their own.
class DelayProxy {
 public:
  DelayProxy(int upstreamPort, std::chrono::microseconds delay);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quorvia::testing
