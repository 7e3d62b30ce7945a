/*
 * Supplies the hashes and debug texts for the keys of the mapped address tables, and turns a peer
 * address from the QUIC layer back into a transport path. That conversion classifies the address,
 * then searches the one table of its kind; it only looks up and never allocates an entry.
 */
#include "corvane/socket/mapped_addrs/addr_map.h"

#include <cstring>
#include <functional>
#include <string_view>

#include "platform/text/debug_text.h"

namespace corvane::socket::mapped_addrs {

namespace udp = platform::udp;

namespace {

std::size_t hash_bytes(std::span<const std::uint8_t> bytes) noexcept {
  // The view carries its length, so zero bytes inside the data are hashed like any others.
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::size_t EndpointIdHash::operator()(const EndpointId& id) const noexcept {
  // Keys are uniformly distributed already: the first word is a good hash.
  std::size_t h = 0;
  // Copying avoids an unaligned read of the key bytes. The result depends on the byte order of the
  // machine, so it is fit for tables in memory, not for storage.
  std::memcpy(&h, id.as_bytes().data(), sizeof h);
  return h;
}

std::size_t RelayPathHash::operator()(const transports::RelayPath& key) const noexcept {
  // Both parts enter the hash, since one device may be reached through several relays and one
  // relay serves several devices. The factor keeps two equal part hashes from cancelling to 0
  // under XOR.
  return std::hash<std::string>{}(key.url.text()) ^ (EndpointIdHash{}(key.endpoint_id) * 31);
}

std::size_t CustomAddrHash::operator()(const CustomAddr& addr) const noexcept {
  // The id and the data are mixed in the same way, so equal data under different ids usually lands
  // on different hashes.
  return std::hash<std::uint64_t>{}(addr.id) ^ (hash_bytes(addr.data.bytes()) * 31);
}

std::string key_debug(const EndpointId& key) { return key.debug(); }
std::string key_debug(const transports::RelayPath& key) {
  return "(" + key.url.debug() + ", " + key.endpoint_id.debug() + ")";
}
std::string key_debug(const CustomAddr& key) { return transports::custom_addr_debug(key); }

std::string MappedAddrs::debug() const {
  return platform::text::DebugStruct("MappedAddrs")
      .field("endpoint_addrs", endpoint_addrs.debug())
      .field("relay_addrs", relay_addrs.debug())
      .field("custom_addrs", custom_addrs.debug())
      .finish();
}

std::optional<transports::PathAddr> mapped_to_transport_addr(const udp::Endpoint& addr, const RelayAddrMap& relay_addrs,
                                                             const CustomAddrMap& custom_addrs) {
  constexpr const char* kAddrMapTarget = "corvane::socket::remote_map";
  const ClassifiedAddr c = classify_mapped_addr(addr);
  switch (c.kind) {
    case ClassifiedAddr::Kind::Ip: {
      const udp::Endpoint plain = udp::from_ipv6_form(addr);
      // The converted form is used only when it turned out to be IPv4. A true IPv6 address is
      // returned from the original `addr`, which keeps its scope id.
      if (plain.address().is_v4()) return transports::PathAddr::ip(plain);
      return transports::PathAddr::ip(addr);
    }
    case ClassifiedAddr::Kind::Relay:
      // `lookup` returns a copy of the key, so it is read here after the table's lock has been
      // released.
      if (auto key = relay_addrs.lookup(c.relay())) return transports::PathAddr::relay(key->url, key->endpoint_id);
      KESTRUNE_ERROR(kAddrMapTarget, "Failed to convert addr to transport addr: Unknown relay mapped addr");
      return std::nullopt;
    case ClassifiedAddr::Kind::Custom:
      if (auto key = custom_addrs.lookup(c.custom())) return transports::PathAddr::custom(*key);
      KESTRUNE_ERROR(kAddrMapTarget, "Failed to convert addr to transport addr: Unknown custom mapped addr");
      return std::nullopt;
    case ClassifiedAddr::Kind::Mixed:
      KESTRUNE_ERROR(kAddrMapTarget, "Failed to convert addr to transport addr: Mixed mapped addr has no transport address");
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace corvane::socket::mapped_addrs
