#pragma once
// Runs coroutines to completion on a fresh single-threaded io_context, for the relay tests.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane_relay::test {

// Runs `op` alone; rethrows what it threw.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [](boost::asio::awaitable<T> a, std::optional<T>* slot) -> boost::asio::awaitable<void> {
        slot->emplace(co_await std::move(a));
      }(std::move(op), &out),
      [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace corvane_relay::test
