// A socket kept in one I/O context's reactor: it moves to the context that uses it, and a
// context that ends lets it go, also while another thread moves it out.

#include "db/socket_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvia::db {
namespace {

// A pipe whose read end stands in for a database socket.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~Pipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  void write() { EXPECT_EQ(::write(ends[1], "x", 1), 1); }
  int ends[2] = {-1, -1};
};

// Whether a wait for reading on home's socket completes on io once the pipe holds data.
bool readableThrough(SocketHome& home, boost::asio::io_context& io, Pipe& pipe) {
  boost::system::error_code ec;
  boost::asio::posix::stream_descriptor* socket = home.on(io.get_executor(), ec);
  if (!socket)
    return false;
  bool ready = false;
  socket->async_wait(boost::asio::posix::descriptor_base::wait_read,
                     [&](const boost::system::error_code& waited) { ready = !waited; });
  pipe.write();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  char byte = 0;
  EXPECT_EQ(::read(pipe.ends[0], &byte, 1), 1);
  return ready;
}

TEST(SocketHome, FollowsItsUserFromContextToContextAndOutlivesThem) {
  Pipe pipe;
  SocketHome home(pipe.ends[0]);
  boost::asio::io_context first;
  auto second = std::make_unique<boost::asio::io_context>();
  EXPECT_TRUE(readableThrough(home, first, pipe));
  EXPECT_TRUE(readableThrough(home, *second, pipe));
  EXPECT_EQ(home.lastContext(), second.get());
  EXPECT_TRUE(readableThrough(home, first, pipe));  // back again
  EXPECT_TRUE(readableThrough(home, *second, pipe));
  second.reset();  // ends while the socket is registered there
  EXPECT_TRUE(readableThrough(home, first, pipe));

  // A home whose context has ended is let go of without that context.
  auto third = std::make_unique<boost::asio::io_context>();
  auto left = std::make_unique<SocketHome>(pipe.ends[0]);
  EXPECT_TRUE(readableThrough(*left, *third, pipe));
  third.reset();
  left.reset();

  // One let go of while its context goes on leaves that context's reactor.
  Pipe other;
  {
    SocketHome brief(other.ends[0]);
    EXPECT_TRUE(readableThrough(brief, first, other));
  }
  SocketHome again(other.ends[0]);  // the reactor would refuse the same socket twice
  EXPECT_TRUE(readableThrough(again, first, other));
}

// Contexts end on their own threads while other threads take their sockets over, as when
// I/O threads stop while others go on using the pool's connections.
TEST(SocketHome, ContextsEndWhileOtherThreadsMoveTheirSockets) {
  constexpr int kSockets = 4;
  constexpr int kRounds = 50;
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::vector<std::unique_ptr<SocketHome>> homes;
  for (int i = 0; i < kSockets; ++i) {
    pipes.push_back(std::make_unique<Pipe>());
    homes.push_back(std::make_unique<SocketHome>(pipes.back()->ends[0]));
  }
  std::vector<std::mutex> inUse(kSockets);  // one thread at a time per home, as the pool hands
  const auto worker = [&](int offset) {
    for (int round = 0; round < kRounds; ++round) {
      boost::asio::io_context io;  // ends at the end of the round
      for (int i = 0; i < kSockets; ++i) {
        const int which = (i + offset) % kSockets;
        std::lock_guard lock(inUse[static_cast<std::size_t>(which)]);
        boost::system::error_code ec;
        EXPECT_NE(homes[static_cast<std::size_t>(which)]->on(io.get_executor(), ec), nullptr)
            << ec.message();
      }
    }
  };
  std::thread one(worker, 0);
  std::thread two(worker, 1);
  worker(2);
  one.join();
  two.join();
  homes.clear();
}

}  // namespace
}  // namespace quorvia::db
