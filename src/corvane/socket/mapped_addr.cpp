/*
 * Builds and recognises the IPv6 addresses that stand for destinations without a socket address.
 * Building takes a number from the counter of the kind and lays out prefix, kind and number in 16
 * bytes. Classification reads prefix and kind back and keeps the whole endpoint, from which the
 * typed accessors later take the bytes.
 */
#include "corvane/socket/mapped_addr.h"

#include <algorithm>
#include <atomic>

#include "platform/error/assert.h"

namespace corvane::socket {

namespace detail {

namespace {
// One counter per kind value 0 to 3 (2 is unused); each starts at 1. Wrap-around after 2^64
// allocations is not handled.
std::atomic<std::uint64_t> g_sequences[4] = {1, 1, 1, 1};
}  // namespace

std::uint64_t next_mapped_sequence(std::uint16_t kind) noexcept {
  // The kind is the array index below, so it has to be under 4.
  KESTRUNE_ASSERT(kind < 4 && kind != 2, "a mapped kind is 0, 1 or 3");
  // Returns the value before the addition, so the first number is 1. Relaxed order is enough:
  // uniqueness needs only the atomic addition, and no other data is published through the counter.
  return g_sequences[kind].fetch_add(1, std::memory_order_relaxed);
}

std::array<std::uint8_t, 16> mapped_bytes(std::uint16_t kind, std::uint64_t sequence) noexcept {
  std::array<std::uint8_t, 16> b{};
  std::copy(kMappedAddrPrefix.begin(), kMappedAddrPrefix.end(), b.begin());
  b[6] = static_cast<std::uint8_t>(kind >> 8);
  b[7] = static_cast<std::uint8_t>(kind);
  // The lowest byte goes last: sequence 258 (0x0102) gives b[14] = 1 and b[15] = 2.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return b;
}

}  // namespace detail

std::string debug(const EndpointIdMappedAddr& a) { return "EndpointIdMappedAddr(" + a.ip().to_string() + ")"; }
std::string debug(const RelayMappedAddr& a) { return "RelayMappedAddr(" + a.ip().to_string() + ")"; }
std::string debug(const CustomMappedAddr& a) { return "CustomMappedAddr(" + a.ip().to_string() + ")"; }

EndpointIdMappedAddr ClassifiedAddr::mixed() const {
  // `to_v6` throws on an IPv4 endpoint, which a matching `kind` rules out.
  return EndpointIdMappedAddr::from_bytes(address.address().to_v6().to_bytes());
}
RelayMappedAddr ClassifiedAddr::relay() const { return RelayMappedAddr::from_bytes(address.address().to_v6().to_bytes()); }
CustomMappedAddr ClassifiedAddr::custom() const {
  return CustomMappedAddr::from_bytes(address.address().to_v6().to_bytes());
}

ClassifiedAddr classify_mapped_addr(const platform::udp::Endpoint& address) {
  const auto& ip = address.address();
  if (ip.is_v6()) {
    const auto b = ip.to_v6().to_bytes();
    if (std::equal(kMappedAddrPrefix.begin(), kMappedAddrPrefix.end(), b.begin())) {
      // Both bytes count: 0 and 3 give kind 3, while 1 and 0 give 256, which matches no kind and
      // ends as `Ip`.
      const unsigned kind = static_cast<unsigned>(b[6]) << 8 | b[7];
      if (kind == 0) return {ClassifiedAddr::Kind::Mixed, address};
      if (kind == 1) return {ClassifiedAddr::Kind::Relay, address};
      if (kind == 3) return {ClassifiedAddr::Kind::Custom, address};
    }
  }
  return {ClassifiedAddr::Kind::Ip, address};
}

bool is_mapped_ip(const std::array<std::uint8_t, 16>& ip) noexcept {
  if (!std::equal(kMappedAddrPrefix.begin(), kMappedAddrPrefix.end(), ip.begin())) return false;
  const unsigned kind = static_cast<unsigned>(ip[6]) << 8 | ip[7];
  // Must accept the same kinds as `classify_mapped_addr`, or the two would disagree on an address.
  return kind == 0 || kind == 1 || kind == 3;
}

}  // namespace corvane::socket
