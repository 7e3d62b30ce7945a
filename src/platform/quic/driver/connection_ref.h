#pragma once
// Internal to the driver: one owner's hold on a connection of an endpoint. The connection's handles
// (Incoming, Connecting, Connection, the streams) share one `ConnectionRef`; when the last of them is
// gone the connection is closed with code 0, like a close by the application.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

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

// Calls `step` under the driver's mutex until it gives a value, waiting for the driver's next change
// in between. `step` returns std::optional<R>; it may set `kick` to have the driver woken afterwards.
// Resumes on the caller's executor; cancellation throws operation_aborted with nothing taken.
template <class R, class Step>
asio::awaitable<R> wait_until(std::shared_ptr<EndpointDriver> driver, Step step) {
  auto changes = driver->subscribe();
  for (;;) {
    bool kick = false;
    std::optional<R> out;
    {
      std::lock_guard lock(driver->mu);
      out = step(kick);
    }
    if (kick) driver->kick();
    if (out) co_return std::move(*out);
    auto op = changes.changed();
    const bool alive = co_await std::move(op);
    (void)alive;  // the driver's state outlives this wait: the sender lives in it
  }
}

}  // namespace platform::quic::driver::detail
