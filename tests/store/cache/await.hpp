#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace quorvia::store::cache::testing {

// Runs work to its end on an I/O context of its own and gives back its value, as a request's
// coroutine would await it.
template <class T>
T await(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr fault;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [&](std::exception_ptr e) { fault = e; });
  io.run();
  if (fault)
    std::rethrow_exception(fault);
  return std::move(*out);
}

}  // namespace quorvia::store::cache::testing
