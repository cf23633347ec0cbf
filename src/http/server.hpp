#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/connection_room.hpp"
#include "http/handler.hpp"
#include "http/memory_release.hpp"
#include "http/server_options.hpp"
#include "http/unfinished_requests.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"

namespace quorvia::http {

// Plain HTTP/1.1 server. Every I/O thread runs its own io_context and accepts on its own
// acceptor (all of them share one listening socket), so a connection lives on one thread from
// accept to close. Each connection's request
// loop is serveConnection (http/serve_connection.hpp).
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listeners and serves until shutdown() closes them. Gives back the listen error,
  // or none once the server was closed by shutdown() (requests in progress go on after that).
  // listening, when given, is called with the address the listeners are bound to ("[::]:8080",
  // "127.0.0.1:41234") before the first connection is accepted.
  util::Error listenAndServe(const std::function<void(std::string_view bound)>& listening = {});

  // Refuses new connections, closes idle ones and waits until every request in progress has
  // been answered, but not past deadline (then ErrDeadlineExceeded). Callable from any thread.
  util::Error shutdown(util::Deadline deadline);

  // The port the listeners are bound to (after listenAndServe has opened them), else 0.
  std::uint16_t port() const { return port_.load(); }

  struct Worker;

 private:
  util::Error openListeners();
  // Counts a new connection; true when it takes the server past its cap of connections.
  bool connectionOpened();
  // Closes the longest-idle connection of worker, or, when it has none, of the next worker
  // that has one (asking at most every worker once).
  void makeRoom(Worker& worker, std::size_t asked = 1);
  void connectionClosed();

  ServerOptions options_;
  Handler handler_;
  // Before the workers: connections that their contexts destroy still release what they hold.
  UnfinishedRequests unfinished_{options_.unfinishedRequestsBudget};
  AcceptErrorLog acceptErrors_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> closing_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t openConnections_ = 0;  // guarded by mutex_
  // guarded by mutex_: the most connections open at once since memory was last released
  std::size_t peakConnections_ = 0;
  std::size_t openListeners_ = 0;  // guarded by mutex_: workers that still accept connections
  bool closed_ = false;            // guarded by mutex_: shutdown() has closed the listeners

  MemoryRelease memoryRelease_;

  friend struct Session;
  friend struct AcceptLoop;
};

}  // namespace quorvia::http
