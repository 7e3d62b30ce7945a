#pragma once
// Internal to the driver: one owner's hold on a connection of an endpoint. The connection's handles
// (Incoming, Connecting, Connection, the streams) share one `ConnectionRef`; when the last of them is
// gone the connection is closed with code 0, like a close by the application.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/quic/driver/endpoint_driver.h"

namespace platform::quic::driver::detail {

namespace asio = boost::asio;

class ConnectionRef {
 public:
  ConnectionRef(std::shared_ptr<EndpointDriver> driver, ConnectionHandle handle);
  ~ConnectionRef();
  ConnectionRef(const ConnectionRef&) = delete;
  ConnectionRef& operator=(const ConnectionRef&) = delete;

  const std::shared_ptr<EndpointDriver>& driver() const noexcept { return driver_; }
  ConnectionHandle handle() const noexcept { return handle_; }
  // Unique in the process, never reused.
  std::uint64_t stable_id() const noexcept { return stable_id_; }

 private:
  std::shared_ptr<EndpointDriver> driver_;
  ConnectionHandle handle_;
  std::uint64_t stable_id_;
};

// Calls `step` under the driver's mutex until it gives a value, waiting in between until `ready`
// (run under the mutex by the driver after each of its turns) says that `step` may give one now, or,
// without `ready`, until the driver's next turn that changed something. `ready` must hold whenever
// `step` would give a value; it may hold later (a writer waits until its buffer is half drained).
// `step` returns std::optional<R>; it may set `kick` to have the driver woken afterwards. With
// `send_gate`, `ready` only turns true once that connection's send progress moved (see DriverWait).
// Resumes on the caller's executor; cancellation throws operation_aborted with nothing taken.
template <class R, class Step>
asio::awaitable<R> wait_until(std::shared_ptr<EndpointDriver> driver, Step step,
                              std::function<bool()> ready = {},
                              std::optional<ConnectionHandle> send_gate = std::nullopt) {
  const async::Executor ex = co_await asio::this_coro::executor;
  DriverWait wait(*driver, std::move(ready), send_gate);
  for (;;) {
    bool kick = false;
    std::optional<R> out;
    std::shared_ptr<async::detail::Wakeup> woken;
    {
      // Looking and registering under one lock: no change in between is missed.
      std::lock_guard lock(driver->mu);
      out = step(kick);
      if (!out) {
        woken = async::detail::Wakeup::create(ex);
        wait.watch_locked(woken);
      }
    }
    if (kick) driver->kick();
    if (out) co_return std::move(*out);
    auto op = woken->wait();
    co_await std::move(op);
  }
}

}  // namespace platform::quic::driver::detail
