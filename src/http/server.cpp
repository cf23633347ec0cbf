#include "http/server.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <ctime>
#include <exception>
#include <optional>
#include <unordered_set>

#include "log/plain.hpp"
#include "util/result.hpp"

namespace quorvia::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using util::Clock;

namespace {

// Errors come back as values (redirect_error), never as exceptions.
constexpr auto kAwait = asio::use_awaitable;
constexpr std::size_t kReadChunk = 16 * 1024;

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

// The Date header, formatted once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached.assign(buffer, n);
    cachedSecond = now;
  }
  return cached;
}

constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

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

}  // namespace

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for the first byte of a request
};

struct Server::Worker {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::unordered_set<Connection*> connections;  // touched only on this worker's thread
};

// One connection, from accept to close, on its worker's thread. The coroutines take the server
// and worker by reference: both outlive every connection.
struct Session {
  static asio::awaitable<void> run(Server& server, Server::Worker& worker, tcp::socket socket);

 private:
  static asio::awaitable<bool> readBody(const Server& server, Connection& conn,
                                        beast::flat_buffer& buffer,
                                        bhttp::request_parser<bhttp::buffer_body>& parser,
                                        Request& request);
};

asio::awaitable<bool> Session::readBody(const Server& server, Connection& conn,
                                        beast::flat_buffer& buffer,
                                        bhttp::request_parser<bhttp::buffer_body>& parser,
                                        Request& request) {
  std::string& body = request.message.body();
  const std::size_t limit = server.options_.bodyLimit;
  if (const auto length = parser.content_length(); length) {
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, limit)));
  }
  char chunk[kReadChunk];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    beast::error_code ec;
    co_await bhttp::async_read(conn.stream, buffer, parser, asio::redirect_error(kAwait, ec));
    const std::size_t got = sizeof chunk - parser.get().body().size;
    if (ec && ec != bhttp::error::need_buffer)
      co_return false;
    const std::size_t room = limit - body.size();
    body.append(chunk, std::min(got, room));
    if (got > room) {
      // Longer than any handler may read: keep what fits, stop reading, close after the reply.
      request.bodyTruncated = true;
      co_return true;
    }
  }
  co_return true;
}

asio::awaitable<void> Session::run(Server& server, Server::Worker& worker, tcp::socket socket) {
  const auto acceptedAt = Clock::now();
  beast::error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  Connection conn(std::move(socket));
  worker.connections.insert(&conn);
  const std::string remoteAddr = endpointText(peer);

  beast::flat_buffer buffer;
  bool first = true;
  try {
    for (;;) {
      // Wait for the request's first byte: the idle timeout between requests, the read timeout
      // from the accept for the first one. Shutdown closes connections that wait here.
      if (buffer.size() == 0) {
        if (first) {
          conn.stream.expires_at(acceptedAt + server.options_.readTimeout);
        } else {
          conn.stream.expires_after(server.options_.idleTimeout);
        }
        conn.idle = true;
        if (server.closing_.load())
          break;
        beast::error_code ec;
        const std::size_t n = co_await conn.stream.async_read_some(
            buffer.prepare(kReadChunk), asio::redirect_error(kAwait, ec));
        conn.idle = false;
        if (ec)
          break;  // closed by the peer, idle too long, or shut down
        buffer.commit(n);
      } else {
        conn.idle = false;
      }
      const auto requestStart = first ? acceptedAt : Clock::now();
      first = false;
      conn.stream.expires_at(requestStart + server.options_.readTimeout);

      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(server.options_.headerLimit));
      parser.body_limit(boost::none);  // readBody applies the limit and keeps the first part
      beast::error_code headerError;
      co_await bhttp::async_read_header(conn.stream, buffer, parser,
                                        asio::redirect_error(kAwait, headerError));
      if (headerError) {
        // A malformed header gets a plain reply; a timed-out, cut or broken read gets none.
        const bool malformed =
            headerError.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
            headerError != bhttp::error::end_of_stream &&
            headerError != bhttp::error::partial_message;
        if (malformed) {
          const auto reply =
              headerError == bhttp::error::header_limit ? kHeaderTooLargeReply : kBadRequestReply;
          conn.stream.expires_after(std::chrono::seconds(1));
          beast::error_code ignoredError;
          co_await asio::async_write(conn.stream, asio::buffer(reply),
                                     asio::redirect_error(kAwait, ignoredError));
        }
        break;
      }
      const auto writeDeadline = Clock::now() + server.options_.writeTimeout;

      Request request;
      request.remoteAddr = remoteAddr;
      if (parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code ec;
        co_await asio::async_write(conn.stream, asio::buffer(kContinue),
                                   asio::redirect_error(kAwait, ec));
        if (ec)
          break;
      }
      if (!co_await readBody(server, conn, buffer, parser, request))
        break;
      request.message.base() = std::move(parser.get().base());

      Response response;
      try {
        co_await server.handler_(request, response);
      } catch (const std::exception& fault) {
        // Last resort; the fault-recovery layer normally answers before a fault gets here.
        log::writePlainLine(std::string("http: panic serving ") + remoteAddr + ": " + fault.what());
        response = Response();
        response.writeHeader(500);
      }

      auto& reply = response.message();
      reply.version(request.message.version());
      const bool keepAlive =
          request.message.keep_alive() && !request.bodyTruncated && !server.closing_.load();
      reply.keep_alive(keepAlive);
      reply.set(bhttp::field::date, httpDate());
      reply.prepare_payload();
      if (Clock::now() >= writeDeadline)
        break;  // too late: the reply is lost, as promised
      conn.stream.expires_at(writeDeadline);
      beast::error_code writeError;
      co_await bhttp::async_write(conn.stream, reply, asio::redirect_error(kAwait, writeError));
      if (writeError || !keepAlive)
        break;
    }
  } catch (const std::exception& fault) {
    log::writePlainLine(std::string("http: connection from ") + remoteAddr + ": " + fault.what());
  }
  worker.connections.erase(&conn);
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn.stream.socket().close(ignored);
  server.connectionClosed();
}

namespace {

asio::awaitable<void> acceptLoop(Server& server, Server::Worker& worker,
                                 std::function<void()> opened) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await worker.acceptor.async_accept(asio::redirect_error(kAwait, ec));
    if (!worker.acceptor.is_open() || ec == asio::error::operation_aborted)
      co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little and go on, as long as the listener lives.
      log::writePlainLine("http: Accept error: " + ec.message() + "; retrying in " +
                          std::to_string(backoff.count()) + "ms");
      asio::steady_timer timer(worker.context, backoff);
      co_await timer.async_wait(asio::redirect_error(kAwait, ec));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    opened();
    asio::co_spawn(worker.context, Session::run(server, worker, std::move(socket)), asio::detached);
  }
}

}  // namespace

Server::Server(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  std::size_t threads = options_.threads;
  if (threads == 0)
    threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i)
    workers_.push_back(std::make_unique<Worker>());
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
  const auto fail = [&](std::string_view what) {
    return util::Error::New("listen tcp " + options_.addr + ": " + std::string(what));
  };
  tcp::endpoint endpoint;
  boost::system::error_code ec;
  if (address->host.empty()) {
    const auto port = portNumber(address->port);
    if (!port)
      return fail("unknown port " + address->port);
    endpoint = tcp::endpoint(tcp::v6(), *port);
  } else {
    asio::io_context resolverContext;
    tcp::resolver resolver(resolverContext);
    const auto results = resolver.resolve(address->host, address->port, ec);
    if (ec || results.empty())
      return fail(ec.message());
    // Prefer IPv4 for names such as "localhost" that have both.
    endpoint = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
  }

  for (auto& worker : workers_) {
    auto& acceptor = worker->acceptor;
    auto bindTo = endpoint;
    if (port_.load() != 0)
      bindTo.port(port_.load());
    acceptor.open(bindTo.protocol(), ec);
    if (!ec && bindTo.address().is_v6() && address->host.empty()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec && address->host.empty() && bindTo.protocol() == tcp::v6()) {
      // No IPv6 on this machine: all IPv4 interfaces then.
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      bindTo = tcp::endpoint(tcp::v4(), bindTo.port());
      acceptor.open(bindTo.protocol(), ec);
    }
    if (!ec)
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
      const int one = 1;
      if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec)
      acceptor.bind(bindTo, ec);
    if (!ec)
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      const auto failure = fail("bind: " + ec.message());
      boost::system::error_code ignored;
      for (auto& w : workers_)
        w->acceptor.close(ignored);
      return failure;
    }
    if (port_.load() == 0)
      port_.store(acceptor.local_endpoint().port());
  }
  return {};
}

util::Error Server::listenAndServe() {
  if (auto error = openListeners())
    return error;
  for (auto& worker : workers_) {
    asio::co_spawn(worker->context, acceptLoop(*this, *worker, [this] { connectionOpened(); }),
                   asio::detached);
  }
  for (auto& worker : workers_) {
    threads_.emplace_back([&context = worker->context] { context.run(); });
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_; });
  return {};
}

void Server::connectionOpened() {
  std::lock_guard lock(mutex_);
  ++openConnections_;
}

void Server::connectionClosed() {
  std::lock_guard lock(mutex_);
  --openConnections_;
  if (openConnections_ == 0)
    changed_.notify_all();
}

util::Error Server::shutdown(util::Deadline deadline) {
  closing_.store(true);
  for (auto& worker : workers_) {
    asio::post(worker->context, [&w = *worker] {
      boost::system::error_code ignored;
      w.acceptor.close(ignored);
      for (Connection* conn : w.connections) {
        if (conn->idle)
          conn->stream.cancel();
      }
    });
  }
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  if (!changed_.wait_until(lock, deadline, [this] { return openConnections_ == 0; })) {
    return util::ErrDeadlineExceeded();
  }
  return {};
}

}  // namespace quorvia::http
