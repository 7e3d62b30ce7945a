/*
 * Collects the device's current local addresses and judges from them whether a QUIC path may stay
 * after a network change. The remote address is classified first, and only a plain IP remote goes
 * on to the comparison of local addresses.
 */
#include "corvane/socket/hint.h"

#include <algorithm>

#include "corvane/socket/mapped_addr.h"
#include "platform/log/log.h"
#include "platform/quic/driver/datagram_socket.h"

namespace corvane::socket {

namespace udp = platform::udp;

namespace {

// Same family and same bytes (a scope id does not count).
bool same_ip(const udp::IpAddress& a, const udp::IpAddress& b) {
  // The families must be compared first, because asio's `to_v4` and `to_v6` throw on an address of
  // the other family.
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

}  // namespace

Hint Hint::from(const platform::netmon::LocalAddresses& addresses) {
  Hint h;
  h.local_addrs = addresses.regular;
  h.local_addrs.insert(h.local_addrs.end(), addresses.loopback.begin(), addresses.loopback.end());
  return h;
}

bool Hint::may_keep_path(platform::quic::PathId, const platform::quic::NetworkPath& path) const {
  const ClassifiedAddr remote = classify_mapped_addr(platform::quic::driver::to_udp_endpoint(path.remote));
  switch (remote.kind) {
    case ClassifiedAddr::Kind::Mixed:
      KESTRUNE_ERROR("corvane::socket", "A mixed address can not be used for network changes");
      return false;
    case ClassifiedAddr::Kind::Relay: return true;
    case ClassifiedAddr::Kind::Custom: return false;
    case ClassifiedAddr::Kind::Ip: break;
  }
  if (!path.local_ip) return true;
  if (local_addrs.empty()) return false;
  const udp::IpAddress local = udp::from_ipv6_form(udp::IpAddress(boost::asio::ip::address_v6(*path.local_ip)));
  return std::any_of(local_addrs.begin(), local_addrs.end(), [&](const udp::IpAddress& a) { return same_ip(a, local); });
}

}  // namespace corvane::socket
