/*
 * Marks a connection's driver entry as held while a `ConnectionRef` lives, and at its end drops a
 * reaped entry, closes a usable connection and releases it from the core.
 */
#include "platform/quic/driver/connection_ref.h"

#include <atomic>

namespace platform::quic::driver::detail {
namespace {
std::atomic<std::uint64_t> next_stable_id{1};
}

ConnectionRef::ConnectionRef(std::shared_ptr<EndpointDriver> driver, ConnectionHandle handle)
    : driver_(std::move(driver)), handle_(handle), stable_id_(next_stable_id.fetch_add(1)) {
  std::lock_guard lock(driver_->mu);
  driver_->connections[handle_].has_handle = true;
}

ConnectionRef::~ConnectionRef() {
  {
    std::lock_guard lock(driver_->mu);
    auto it = driver_->connections.find(handle_);
    if (it != driver_->connections.end()) {
      it->second.has_handle = false;
      // The entry outlived its connection only so that the handle could still read how it ended.
      if (it->second.reaped) driver_->connections.erase(it);
    }
    if (quic::Connection* c = driver_->usable_locked(handle_)) c->close(0, {}, driver_->now());
    driver_->core.release(handle_);
  }
  driver_->kick();
}

}  // namespace platform::quic::driver::detail
