// The NAT-traversal and address-discovery operations of the driver's `Connection`: each takes the
// driver's lock, calls the core connection and kicks the driver so what it queued goes out.

#include "platform/quic/driver/connection.h"
#include "platform/quic/driver/connection_ref.h"

namespace platform::quic::driver {
namespace {

// What a caller gets when the connection cannot be used. The methods below that change something
// start with it as their result, so a call that finds no usable connection needs no branch of its
// own.
const NatTraversalFailure kClosed{NatTraversalError::ConnectionClosed, std::nullopt};

// Handed to `map` on the core's results, so it runs for a success only and a core error reaches
// the caller unchanged.
std::vector<udp::Endpoint> to_endpoints(const std::vector<PeerAddress>& addresses) {
  std::vector<udp::Endpoint> out;
  out.reserve(addresses.size());
  for (const PeerAddress& a : addresses) out.push_back(to_udp_endpoint(a));
  return out;
}

}  // namespace

// Only reads, so nothing is queued and the driver is not kicked. The lock is held until the
// conversion is done, which keeps a driver turn from changing the connection meanwhile.
error::Result<std::vector<udp::Endpoint>, NatTraversalFailure> Connection::local_candidates() const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  quic::Connection* c = d.usable_locked(ref_->handle());
  if (!c) return tl::unexpected(kClosed);
  return c->local_candidates().map(to_endpoints);
}

error::Result<void, NatTraversalFailure> Connection::add_local_candidate(const udp::Endpoint& address) {
  auto& d = *ref_->driver();
  error::Result<void, NatTraversalFailure> r = tl::unexpected(kClosed);
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(ref_->handle())) r = c->add_local_candidate(to_peer_address(address));
  }
  // Outside the lock's scope, so the woken driver does not run into a mutex still held here. It
  // also runs when the call failed.
  d.kick();
  return r;
}

error::Result<void, NatTraversalFailure> Connection::remove_local_candidate(const udp::Endpoint& address) {
  auto& d = *ref_->driver();
  error::Result<void, NatTraversalFailure> r = tl::unexpected(kClosed);
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(ref_->handle())) r = c->remove_local_candidate(to_peer_address(address));
  }
  d.kick();
  return r;
}

error::Result<std::vector<udp::Endpoint>, NatTraversalFailure> Connection::remote_candidates() const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  quic::Connection* c = d.usable_locked(ref_->handle());
  if (!c) return tl::unexpected(kClosed);
  return c->remote_candidates().map(to_endpoints);
}

// Of the two nested optionals, the outer one empty means "keep waiting" and the inner one empty
// means "no more notices", which the caller sees as nullopt.
asio::awaitable<std::optional<CandidateNotice>> Connection::next_candidate_notice() {
  // The copy lives in the coroutine's frame, so the connection stays held while this waits, even
  // if the `Connection` it was called on goes away.
  auto ref = ref_;
  auto op = detail::wait_until<std::optional<CandidateNotice>>(
      ref->driver(), [ref](bool&) -> std::optional<std::optional<CandidateNotice>> {
        auto& d = *ref->driver();
        quic::Connection* c = d.core.connection(ref->handle());
        if (!c) return std::optional<CandidateNotice>{};  // reaped: the notices have ended
        // Asked before the error, so queued notices outlive a failure: with two queued when the
        // connection fails, two calls return them and the third returns nullopt.
        if (auto n = c->poll_candidate_notice()) return std::optional<CandidateNotice>(*n);
        if (d.error_locked(ref->handle())) return std::optional<CandidateNotice>{};
        return std::nullopt;
      },
      [ref] {
        const auto& d = *ref->driver();
        const quic::Connection* c = d.peek_locked(ref->handle());
        // Asks whether a notice is there without taking it; one taken here would be lost to the
        // step.
        return !c || c->has_candidate_notice() || d.ended_locked(ref->handle());
      });
  co_return co_await std::move(op);
}

error::Result<std::vector<udp::Endpoint>, NatTraversalFailure> Connection::initiate_nat_traversal() {
  auto& d = *ref_->driver();
  error::Result<std::vector<udp::Endpoint>, NatTraversalFailure> r = tl::unexpected(kClosed);
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(ref_->handle()))
      r = c->initiate_nat_traversal(d.now()).map(to_endpoints);
  }
  d.kick();
  return r;
}

ObservedAddressWatch Connection::watch_observed_address(PathId path) const { return ObservedAddressWatch(ref_, path); }

// Reports the latest value and keeps no queue: if the address goes from A to B to C between two
// calls, the second returns C only, and if it is back at A by then, the call goes on waiting.
asio::awaitable<std::optional<udp::Endpoint>> ObservedAddressWatch::next() {
  auto ref = ref_;
  const PathId path = path_;
  const std::optional<PeerAddress> seen = seen_;
  // Only looks, so it is the wait's step and its ready test alike.
  auto look = [ref, path, seen]() -> std::optional<std::optional<PeerAddress>> {
    const auto& d = *ref->driver();
    const quic::Connection* c = d.peek_locked(ref->handle());
    // Tested before the address, so a change not yet reported is dropped once the connection has
    // ended or the path is gone.
    if (!c || d.ended_locked(ref->handle()) || !c->path(path)) return std::optional<PeerAddress>{};
    // The connection's own role: connect may give it settings other than the endpoint's.
    if (c->address_discovery_role() != AddressDiscoveryRole::ReceiveOnly) return std::optional<PeerAddress>{};
    auto now = c->observed_address(path);
    if (now && now != seen) return std::optional<PeerAddress>(*now);
    return std::nullopt;
  };
  auto op = detail::wait_until<std::optional<PeerAddress>>(
      ref->driver(), [look](bool&) { return look(); }, [look] { return look().has_value(); });
  auto got = co_await std::move(op);
  if (!got) co_return std::nullopt;
  // Set only after the wait gave an address, so a cancelled wait leaves it alone and the next call
  // still reports the change. This touches the watch after resuming, so the watch must outlive the
  // call.
  seen_ = got;
  co_return to_udp_endpoint(*got);
}

}  // namespace platform::quic::driver
