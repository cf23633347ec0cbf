// quorvia-mail-sink: a stand-in for the SendGrid v3 mail-send API for local development.
//
// It accepts POST /v3/mail/send like the real service (answering 202 with an empty body),
// delivers nothing, and prints each mail's recipients, subject and links to standard output,
// so the activation and password-reset links can be followed without any mail service.
//
//   quorvia-mail-sink [--listen HOST:PORT] [--port-file FILE] [--exit-with-parent]
//
//   --listen HOST:PORT   address to listen on; default 127.0.0.1:0 (a free port)
//   --port-file FILE     once listening, write the port to FILE (written whole, then renamed)
//   --exit-with-parent   end when the process that started the sink ends (Linux)
//
// scripts/dev-run starts it for `make run` and points SENDGRID_BASE_URL at it.

#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "mail_summary.hpp"
#include "util/json_string.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kProgram = "quorvia-mail-sink";
constexpr std::string_view kSendPath = "/v3/mail/send";
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
constexpr auto kIdleTimeout = 60s;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void note(std::string_view text) {
  std::cerr << kProgram << ": " << text << std::endl;
}

// The error body in the shape the real service uses.
std::string errorBody(std::string_view message) {
  std::string out = R"({"errors":[{"message":)";
  quorvia::util::appendJsonString(out, message);
  out += "}]}";
  return out;
}

http::response<http::string_body> handle(const http::request<http::string_body>& request) {
  http::response<http::string_body> response{http::status::accepted, request.version()};
  response.keep_alive(request.keep_alive());
  const auto fail = [&](http::status status, std::string_view message) {
    response.result(status);
    response.set(http::field::content_type, "application/json");
    response.body() = errorBody(message);
  };

  if (request.target() != kSendPath) {
    fail(http::status::not_found, "not found");
  } else if (request.method() != http::verb::post) {
    fail(http::status::method_not_allowed, "method not allowed");
    response.set(http::field::allow, "POST");
  } else {
    std::string error;
    if (const auto summary = quorvia::mailsink::summarize(request.body(), error)) {
      std::cout << kProgram << ": " << quorvia::mailsink::formatSummary(*summary) << std::flush;
    } else {
      note("refused a mail: " + error);
      fail(http::status::bad_request, error);
    }
  }
  response.prepare_payload();
  return response;
}

asio::awaitable<void> session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleTimeout);
    const auto header = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (std::get<0>(header))
      break;  // the client left, timed out or sent no HTTP
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const auto sent = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
      if (std::get<0>(sent))
        break;
    }
    const auto whole = co_await http::async_read(stream, buffer, parser, kTuple);
    if (std::get<0>(whole)) {
      if (std::get<0>(whole) == http::error::body_limit)
        note("refused a request with a body over 8 MiB");
      break;
    }
    auto response = handle(parser.get());
    const bool keepAlive = response.keep_alive();
    const auto written = co_await http::async_write(stream, response, kTuple);
    if (std::get<0>(written) || !keepAlive)
      break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto accepted = co_await acceptor.async_accept(kTuple);
    if (std::get<0>(accepted)) {
      if (!acceptor.is_open())
        co_return;
      continue;  // for instance out of descriptors for a moment
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(std::get<1>(accepted))),
                   asio::detached);
  }
}

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "0";
  std::string portFile;
  bool exitWithParent = false;
};

int usage() {
  std::cerr << "usage: " << kProgram
            << " [--listen HOST:PORT] [--port-file FILE] [--exit-with-parent]\n";
  return 2;
}

bool parseListen(std::string_view value, Options& options) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view host = value.substr(0, colon);
  const std::string_view port = value.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned number = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() ||
      number > 65535)
    return false;
  options.host = std::string(host);
  options.port = std::string(port);
  return true;
}

bool writePortFile(const std::string& path, unsigned short port) {
  const std::string partial = path + ".tmp";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << port << '\n';
    if (!out.flush())
      return false;
  }
  return std::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      if (!parseListen(argv[++i], options)) {
        note("--listen takes HOST:PORT, not '" + std::string(argv[i]) + "'");
        return 2;
      }
    } else if (arg == "--port-file" && i + 1 < argc) {
      options.portFile = argv[++i];
    } else if (arg == "--exit-with-parent") {
      options.exitWithParent = true;
    } else {
      return usage();
    }
  }

  // The kernel sends SIGTERM when the starting process ends; if it ended before the request
  // took effect, the parent has changed already.
  if (options.exitWithParent && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent))
    return 0;

  asio::io_context context(1);
  tcp::acceptor acceptor(context);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.host, ec);
  if (ec) {
    note("'" + options.host + "' is not an IP address");
    return 2;
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(options.port)));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    note("cannot listen on " + options.host + ":" + options.port + ": " + ec.message());
    return 1;
  }
  const unsigned short port = acceptor.local_endpoint().port();
  if (!options.portFile.empty() && !writePortFile(options.portFile, port)) {
    note("cannot write the port to " + options.portFile);
    return 1;
  }
  const std::string shown = address.is_v6() ? "[" + options.host + "]" : options.host;
  note("listening on http://" + shown + ":" + std::to_string(port) +
       "; mails are printed here, none is delivered");

  asio::co_spawn(context, acceptLoop(acceptor), asio::detached);
  context.run();
  return 0;
}
