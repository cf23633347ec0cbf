/*
 * A small HTTP server for tests that records each complete request and misbehaves on demand. One
 * thread runs an io_context on which a coroutine accepts connections and starts a further
 * coroutine per connection; that one reads the request, hands it to State::take and acts on the
 * reply it gets back. The test's thread shares the recorded requests and the planned replies with
 * the server thread, under one mutex. The destructor must stop and join that thread before the
 * state goes away.
 */
#include "support/fake_sendgrid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/failure.hpp"

namespace quorvia::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Operations give back a tuple with the error code first instead of throwing, so a broken
// connection can end its coroutine quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The coroutines and the thread refer to this object by address. The context is declared before
// the acceptor because the acceptor is built on it and must be destroyed before it.
struct FakeSendGrid::State {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> requests;  // guarded by mutex
  std::deque<FakeReply> queued;           // guarded by mutex
  FakeReply reply;                        // guarded by mutex

  // Records request and picks its reply.
  FakeReply take(RecordedRequest request) {
    // Recording and choosing happen under one lock, so the order of the records matches the order
    // in which queued replies are given out. With Drop queued and 500 as the standing reply, the
    // first request is dropped and the second gets 500. The record exists before the answer is
    // sent, so a client holding its answer can already find the request here.
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    arrived.notify_all();
    if (queued.empty())
      return reply;
    FakeReply next = queued.front();
    queued.pop_front();
    return next;
  }
};

namespace {

asio::awaitable<void> answer(tcp::socket& socket, int status) {
  http::response<http::string_body> response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, "application/json");
  if (status >= 400)
    response.body() = R"({"errors":[{"message":"fake failure"}]})";
  response.keep_alive(false);
  // Sets Content-Length from the body, so it has to follow the body's assignment; a 202 goes out
  // with length 0.
  response.prepare_payload();
  const auto written = co_await http::async_write(socket, response, kTuple);
  static_cast<void>(written);  // a client that left early is none of the fake's concern
}

// Waits until the client closes the connection (or the fake stops).
asio::awaitable<void> waitForClose(tcp::socket& socket) {
  char scratch[512];
  for (;;) {
    // Whatever the client still sends is thrown away; its close or reset arrives as an error and
    // ends the wait.
    const auto read = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    if (std::get<0>(read))
      co_return;
  }
}

asio::awaitable<void> serve(FakeSendGrid::State& state, tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  // Beast's default limit for a request body is 1 MB; a body over the limit makes the read fail,
  // and the request goes unrecorded.
  parser.body_limit(16 * 1024 * 1024);
  // The header is read on its own because a client that sent Expect: 100-continue may hold its
  // body back until it is told to go on.
  const auto header = co_await http::async_read_header(socket, buffer, parser, kTuple);
  if (std::get<0>(header))
    co_return;
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const auto sent = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
    if (std::get<0>(sent))
      co_return;
  }
  // Continues with the same parser and buffer, which may already hold the first bytes of the body.
  const auto whole = co_await http::async_read(socket, buffer, parser, kTuple);
  if (std::get<0>(whole))
    co_return;

  const auto& message = parser.get();
  RecordedRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = message.body();
  request.receivedAt = std::chrono::steady_clock::now();
  const FakeReply reply = state.take(std::move(request));

  boost::system::error_code ignored;
  switch (reply.kind) {
    case FakeReply::Kind::status:
      co_await answer(socket, reply.status);
      break;
    case FakeReply::Kind::drop:
      break;
    case FakeReply::Kind::stall:
      co_await waitForClose(socket);
      break;
    case FakeReply::Kind::truncated: {
      // Promises 100 body bytes and sends 5, so the client sees the connection end 95 bytes early.
      constexpr std::string_view kPartial =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"par";
      const auto sent = co_await asio::async_write(socket, asio::buffer(kPartial), kTuple);
      static_cast<void>(sent);
      break;
    }
  }
  // The client may be gone already; the error_code overloads keep that from throwing.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> acceptLoop(FakeSendGrid::State& state) {
  for (;;) {
    auto accepted = co_await state.acceptor.async_accept(kTuple);
    // A failed accept ends the loop only if the acceptor is closed; otherwise the next client
    // still gets its turn.
    if (std::get<0>(accepted)) {
      if (!state.acceptor.is_open())
        co_return;
      continue;
    }
    // The socket moves into the new coroutine, so a stalled connection does not hold up the
    // others.
    asio::co_spawn(state.context, serve(state, std::move(std::get<1>(accepted))), asio::detached);
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name))
      return v;
  }
  return std::nullopt;
}

boost::json::value RecordedRequest::json() const {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(body, ec);
  if (ec) {
    reportFailure("the recorded request's body is not JSON (" + ec.message() + "): " + body);
    return nullptr;
  }
  return value;
}

FakeSendGrid::FakeSendGrid() : state_(std::make_unique<State>()) {
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is read back below once the socket is bound.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    state_->acceptor.bind(endpoint, ec);
  if (!ec)
    state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    reportFailure("FakeSendGrid: cannot listen on 127.0.0.1: " + ec.message());
    return;
  }
  state_->port = state_->acceptor.local_endpoint().port();
  // Spawned before run() starts: the pending accept is the work that keeps run() from returning at
  // once.
  asio::co_spawn(state_->context, acceptLoop(*state_), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

FakeSendGrid::~FakeSendGrid() {
  // No thread was started if listening failed in the constructor.
  if (state_->thread.joinable()) {
    // Stopping the context abandons the open connections; destroying it closes their sockets.
    state_->context.stop();
    state_->thread.join();
  }
}

int FakeSendGrid::port() const noexcept {
  return state_->port;
}

std::string FakeSendGrid::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

void FakeSendGrid::setReply(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->reply = reply;
}

void FakeSendGrid::queueReplies(std::vector<FakeReply> replies) {
  std::lock_guard lock(state_->mutex);
  // Appends behind replies not yet used, so successive calls add up.
  state_->queued.insert(state_->queued.end(), replies.begin(), replies.end());
}

std::vector<RecordedRequest> FakeSendGrid::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeSendGrid::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

bool FakeSendGrid::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before waiting, so requests that arrived earlier count and a wake-up
  // without enough of them goes on waiting.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

void FakeSendGrid::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace quorvia::testing
