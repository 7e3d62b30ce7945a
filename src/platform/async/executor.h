#pragma once
// The executor type every coroutine of Kestrune runs on, and the namespace alias for Asio.
//
// Coroutines are `asio::awaitable<T>` on `Executor` (Asio's polymorphic I/O executor). Spawned tasks run
// on the I/O context of one of a runtime's workers, the main routine on the thread that called `block_on`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace platform::async {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

}  // namespace platform::async
