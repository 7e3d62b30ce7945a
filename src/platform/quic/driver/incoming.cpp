/*
 * Lets the application decide on a connection attempt the core holds: accept, refuse, ignore or
 * retry. A decision changes the core under the driver's mutex, then kicks the task to act on it.
 * It also takes ref_ out of the object, so an attempt dropped undecided still has ref_ and is
 * refused.
 */
#include "platform/quic/driver/incoming.h"

#include "platform/quic/driver/connection_ref.h"

namespace platform::quic::driver {

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    // The attempt held so far is refused before ref_ is overwritten, else it would go undecided.
    if (ref_) std::move(*this).refuse();
    ref_ = std::move(other.ref_);
  }
  return *this;
}

Incoming::~Incoming() {
  if (ref_) std::move(*this).refuse();
}

std::optional<udp::Endpoint> Incoming::remote_address() const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  auto r = d.core.remote(ref_->handle());
  if (!r) return std::nullopt;
  return udp::from_ipv6_form(to_udp_endpoint(*r));
}

bool Incoming::remote_address_validated() const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  return d.core.address_validated(ref_->handle());
}

error::Result<Connecting, ConnectionError> Incoming::accept() && {
  auto ref = std::move(ref_);
  {
    std::lock_guard lock(ref->driver()->mu);
    // The attempt may have ended while it waited: the caller then gets the reason and nothing is
    // released.
    if (auto e = ref->driver()->error_locked(ref->handle())) return tl::unexpected(*e);
    ref->driver()->core.release(ref->handle());
  }
  ref->driver()->kick();
  return Connecting(std::move(ref));
}

void Incoming::refuse() && {
  auto ref = std::move(ref_);
  {
    std::lock_guard lock(ref->driver()->mu);
    // Null when the connection is already closing or gone, so an earlier close reason stands.
    if (quic::Connection* c = ref->driver()->usable_locked(ref->handle()))
      c->close_transport(TransportErrorCode::ConnectionRefused, "refused", ref->driver()->now());
    ref->driver()->core.release(ref->handle());
  }
  ref->driver()->kick();
}

void Incoming::ignore() && {
  auto ref = std::move(ref_);
  {
    std::lock_guard lock(ref->driver()->mu);
    if (quic::Connection* c = ref->driver()->usable_locked(ref->handle())) c->abandon();
  }
  ref->driver()->kick();
}

error::Result<void, Incoming> Incoming::retry() && {
  {
    auto& d = *ref_->driver();
    std::lock_guard lock(d.mu);
    // ref_ is still in place here, so on failure the caller gets the attempt back, undecided,
    // inside the error.
    if (!d.core.retry(ref_->handle(), d.now())) return tl::unexpected(std::move(*this));
  }
  auto ref = std::move(ref_);
  ref->driver()->kick();
  return {};
}

}  // namespace platform::quic::driver
