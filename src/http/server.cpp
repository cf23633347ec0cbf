#include "http/server.hpp"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <unordered_set>

#include "http/serve_connection.hpp"
#include "http/watched_stream.hpp"
#include "log/plain.hpp"
#include "util/cores.hpp"
#include "util/result.hpp"

namespace quorvia::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using util::Clock;

namespace {

// Errors come back as values (redirect_error), never as exceptions.
constexpr auto kAwait = asio::use_awaitable;
// The most connections that a thread takes from the queue after one wait for an accept.
constexpr int kAcceptBurst = 32;

struct ListenAddress {
  std::string host;
  std::string port;
};

// Splits "host:port", ":port", "[v6]:port"; an empty address means port 80 on all interfaces.
util::Result<ListenAddress> splitListenAddress(std::string_view addr);

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

// A port given by number or by service name ("http").
std::optional<std::uint16_t> portNumber(const std::string& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535)
      return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    return std::nullopt;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

util::Result<ListenAddress> splitListenAddress(std::string_view addr) {
  if (addr.empty())
    return ListenAddress{"", "80"};
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return util::Error::New("listen tcp " + std::string(addr) + ": missing port in address");
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty())
    port = "80";
  return ListenAddress{std::move(host), std::move(port)};
}

util::Error listenError(std::string_view addr, std::string_view what) {
  return util::Error::New("listen tcp " + std::string(addr) + ": " + std::string(what));
}

// Where to listen for address (given as addr): every interface for an empty host, else what the
// host resolves to, IPv4 first for names such as "localhost" that have both.
util::Result<tcp::endpoint> listenEndpoint(const ListenAddress& address, std::string_view addr) {
  if (address.host.empty()) {
    const auto port = portNumber(address.port);
    if (!port)
      return listenError(addr, "unknown port " + address.port);
    return tcp::endpoint(tcp::v6(), *port);
  }
  asio::io_context resolverContext;
  tcp::resolver resolver(resolverContext);
  boost::system::error_code ec;
  const auto results = resolver.resolve(address.host, address.port, ec);
  if (ec || results.empty())
    return listenError(addr, ec.message());
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4())
      return entry.endpoint();
  }
  return results.begin()->endpoint();
}

// Opens acceptor, binds it to endpoint and listens. For every interface (anyHost) it takes IPv6
// and IPv4 alike, or, on a machine without IPv6, all IPv4 interfaces (endpoint then says so).
boost::system::error_code bindListener(tcp::acceptor& acceptor, tcp::endpoint& endpoint,
                                       bool anyHost) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6() && anyHost)
    acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec && anyHost && endpoint.protocol() == tcp::v6()) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  // Only lets a restarted server bind while connections of the old one linger in TIME_WAIT;
  // it never lets two sockets listen on one address.
  if (!ec)
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// Gives copy a duplicate of the listening descriptor of first, so both accept from its queue.
boost::system::error_code shareListener(tcp::acceptor& first, tcp::acceptor& copy,
                                        const tcp& protocol) {
  boost::system::error_code ec;
  const int descriptor = ::dup(first.native_handle());
  if (descriptor < 0) {
    ec.assign(errno, boost::system::system_category());
    return ec;
  }
  copy.assign(protocol, descriptor, ec);
  if (ec)
    ::close(descriptor);
  return ec;
}

}  // namespace

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  WatchedStream stream;
  bool idle = true;        // waiting for the first byte of a request
  bool givingWay = false;  // closed for a new connection, not gone yet
};

struct Server::Worker {
  explicit Worker(std::size_t i) : index(i) {}
  const std::size_t index;  // among the server's workers
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::unordered_set<Connection*> connections;  // touched only on this worker's thread
  std::size_t open = 0;  // connections accepted here and not closed yet; this thread only
};

// One connection, from accept to close, on its worker's thread. The coroutine takes the server
// and worker by reference: both outlive every connection.
struct Session {
  static asio::awaitable<void> run(Server& server, Server::Worker& worker, tcp::socket socket);
};

asio::awaitable<void> Session::run(Server& server, Server::Worker& worker, tcp::socket socket) {
  const auto acceptedAt = Clock::now();
  beast::error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  Connection conn(std::move(socket));
  worker.connections.insert(&conn);
  const std::string remoteAddr = endpointText(peer);
  co_await serveConnection(conn.stream, server.options_, server.handler_, remoteAddr, acceptedAt,
                           conn.idle, server.closing_, &server.unfinished_);
  worker.connections.erase(&conn);
  --worker.open;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn.stream.socket().close(ignored);
  server.connectionClosed();
}

// The accepts of one worker. share() is the most connections that one thread should hold with
// those open now; opened() counts a new connection and tells whether it takes the server past
// its cap.
struct AcceptLoop {
  static asio::awaitable<void> run(Server& server, Server::Worker& worker,
                                   std::function<bool()> opened,
                                   std::function<std::size_t()> share);
};

asio::awaitable<void> AcceptLoop::run(Server& server, Server::Worker& worker,
                                      std::function<bool()> opened,
                                      std::function<std::size_t()> share) {
  auto backoff = std::chrono::milliseconds(5);
  {
    beast::error_code ec;
    worker.acceptor.non_blocking(true, ec);
  }
  for (;;) {
    beast::error_code ec;
    // All threads accept from one queue, and the first to wake would take a whole burst of new
    // connections while the others idle: a thread that holds more than its share leaves the
    // next ones to the others for a moment (a few milliseconds at most, so that a connection
    // never waits for long and an idle thread does not keep waking up).
    for (int pauses = 0; pauses < 10 && worker.open > share() && worker.acceptor.is_open();
         ++pauses) {
      asio::steady_timer pause(worker.context, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::redirect_error(kAwait, ec));
    }
    tcp::socket socket = co_await worker.acceptor.async_accept(asio::redirect_error(kAwait, ec));
    // A connection accepted before the listener was closed is still served: its request may
    // have been sent before the shutdown.
    if (ec == asio::error::operation_aborted || (ec && !worker.acceptor.is_open()))
      co_return;
    if (ec) {
      // Out of descriptors and the like: an idle connection gives way, and the next try comes
      // a little later, as long as the listener lives. The waits stay short, so that a client
      // queued meanwhile is not kept long once there is room.
      if (outOfRoom(ec))
        server.makeRoom(worker);
      server.acceptErrors_.failed(ec, backoff);
      asio::steady_timer timer(worker.context, backoff);
      co_await timer.async_wait(asio::redirect_error(kAwait, ec));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(200));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    // Each wait for an accept costs a turn of the thread's loop, which under load also serves
    // every connection with bytes to read: the connections already waiting are taken at once,
    // up to a burst and the thread's share, so that a new client does not queue behind a turn
    // per connection ahead of it. Errors are left to the next wait.
    // The bound is checked before the next accept, never after it: a connection accepted here
    // is always served, not dropped with the socket when the burst ends.
    for (int accepted = 1;; ++accepted) {
      ++worker.open;
      if (opened())
        server.makeRoom(worker);  // before the new one joins, so that it is never the one closed
      asio::co_spawn(worker.context, Session::run(server, worker, std::move(socket)),
                     asio::detached);
      if (accepted >= kAcceptBurst || worker.open > share())
        break;
      socket = tcp::socket(worker.context);
      worker.acceptor.accept(socket, ec);  // non-blocking: would_block when none waits
      if (ec)
        break;
    }
  }
}

Server::Server(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  std::size_t threads = options_.threads;
  if (threads == 0)
    threads = util::usableCores();
  for (std::size_t i = 0; i < threads; ++i)
    workers_.push_back(std::make_unique<Worker>(i));
}

Server::~Server() {
  for (auto& worker : workers_)
    worker->context.stop();
  for (auto& thread : threads_) {
    if (thread.joinable())
      thread.join();
  }
}

util::Error Server::openListeners() {
  auto address = splitListenAddress(options_.addr);
  if (!address)
    return address.error();
  auto endpoint = listenEndpoint(*address, options_.addr);
  if (!endpoint)
    return endpoint.error();

  // One listening socket, bound without SO_REUSEPORT, and a duplicate of its descriptor for
  // every further I/O thread. The bind is then exclusive as for any server: a second process on
  // an address that this one listens on fails with "address already in use". With a listener of
  // its own per thread (SO_REUSEPORT), a second process of the same user would instead join the
  // group without an error and take a share of the connections, and a check before binding
  // could not close the window between the check and the bind. Every thread still accepts on
  // its own acceptor, from the one queue.
  auto& first = workers_.front()->acceptor;
  const auto closeAll = [&] {
    boost::system::error_code ignored;
    for (auto& w : workers_)
      w->acceptor.close(ignored);
  };
  if (const auto ec = bindListener(first, *endpoint, address->host.empty())) {
    closeAll();
    return listenError(options_.addr, "bind: " + ec.message());
  }
  port_.store(first.local_endpoint().port());
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    if (const auto ec = shareListener(first, workers_[i]->acceptor, endpoint->protocol())) {
      closeAll();
      return listenError(options_.addr, "listen: " + ec.message());
    }
  }
  return {};
}

util::Error Server::listenAndServe(const std::function<void(std::string_view bound)>& listening) {
  if (auto error = openListeners())
    return error;
  if (listening) {
    boost::system::error_code ec;
    const auto bound = workers_.front()->acceptor.local_endpoint(ec);
    if (!ec)
      listening(endpointText(bound));
  }
  {
    std::lock_guard lock(mutex_);
    openListeners_ = workers_.size();
  }
  for (auto& worker : workers_) {
    asio::co_spawn(worker->context,
                   AcceptLoop::run(
                       *this, *worker, [this] { return connectionOpened(); },
                       [this] {
                         std::lock_guard lock(mutex_);
                         return openConnections_ / workers_.size() + 1;
                       }),
                   asio::detached);
  }
  for (auto& worker : workers_) {
    threads_.emplace_back([&context = worker->context] { context.run(); });
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_; });
  return {};
}

// Closes that count as a burst: as many connections gone since the peak leave enough freed
// buffers behind to be worth giving back, while the coming and going of a steady load does not
// reach it.
constexpr std::size_t kCloseBurst = 64;

bool Server::connectionOpened() {
  const std::size_t cap = connectionCap(options_.descriptorReserve);
  std::lock_guard lock(mutex_);
  ++openConnections_;
  peakConnections_ = std::max(peakConnections_, openConnections_);
  return openConnections_ > cap;
}

void Server::makeRoom(Worker& worker, std::size_t asked) {
  // The connection that has waited longest for its next request, unless that request has
  // begun to arrive; on this worker's thread, which alone touches its connections.
  Connection* longest = nullptr;
  for (Connection* conn : worker.connections) {
    if (conn->idle && !conn->givingWay &&
        (longest == nullptr || conn->stream.readSince() < longest->stream.readSince()) &&
        !connection_detail::bytesWaiting(conn->stream))
      longest = conn;
  }
  if (longest != nullptr) {
    longest->givingWay = true;
    longest->stream.cancel();
    return;
  }
  if (asked >= workers_.size())
    return;
  Worker& next = *workers_[(worker.index + 1) % workers_.size()];
  asio::post(next.context, [this, &next, asked] { makeRoom(next, asked + 1); });
}

void Server::connectionClosed() {
  std::lock_guard lock(mutex_);
  --openConnections_;
  if (openConnections_ == 0)
    changed_.notify_all();
  if (peakConnections_ - openConnections_ >= kCloseBurst) {
    peakConnections_ = openConnections_;
    memoryRelease_.request();
  }
}

util::Error Server::shutdown(util::Deadline deadline) {
  closing_.store(true);
  for (auto& worker : workers_) {
    asio::post(worker->context, [this, &w = *worker] {
      // Connections that the system has accepted already are served before the listener
      // closes: their requests may have been sent before the shutdown (a thread that started
      // late, or a busy one, may not have taken them yet).
      const bool wasListening = w.acceptor.is_open();
      boost::system::error_code ignored;
      w.acceptor.non_blocking(true, ignored);
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(w.context);
        w.acceptor.accept(socket, ec);
        if (ec)
          break;
        ++w.open;
        connectionOpened();
        asio::co_spawn(w.context, Session::run(*this, w, std::move(socket)), asio::detached);
      }
      w.acceptor.close(ignored);
      for (Connection* conn : w.connections) {
        // A request whose bytes have arrived is read and answered; only a connection with
        // nothing to read is idle.
        if (conn->idle && !connection_detail::bytesWaiting(conn->stream))
          conn->stream.cancel();
      }
      if (wasListening) {
        std::lock_guard lock(mutex_);
        --openListeners_;
        changed_.notify_all();
      }
    });
  }
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  // Every listener first (a worker whose thread has not run yet has not taken its waiting
  // connections), then every connection.
  if (!changed_.wait_until(lock, deadline,
                           [this] { return openListeners_ == 0 && openConnections_ == 0; })) {
    return util::ErrDeadlineExceeded();
  }
  return {};
}

}  // namespace quorvia::http
