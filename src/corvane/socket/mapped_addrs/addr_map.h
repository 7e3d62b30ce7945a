#pragma once
// The socket's two-way tables between mapped addresses and what they stand for: one `AddrMap` per
// kind (a device by its endpoint id, a relay path by (relay URL, endpoint id), a custom address), and
// `MappedAddrs`, the record of all three that every component converting addresses shares.
//
// Entries are only ever added, never removed or changed, for the life of a table: a mapped address
// handed out once is looked up successfully until the socket ends. The relay table gains an entry
// for every distinct (relay, device) pair datagrams arrive from and the endpoint-id table one per
// remote key, so both grow with every distinct peer the socket hears of; `len` reports the size.
//
// Thread-safe: each table has its own mutex, held only for one lookup or one allocation with its two
// insertions (and, on allocation, the trace event), never together with another table's. A handle
// is a cheap shared copy.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "corvane/custom_addr.h"
#include "corvane/public_key.h"
#include "corvane/socket/mapped_addr.h"
#include "corvane/socket/transports/path_addr.h"
#include "platform/log/log.h"

namespace corvane::socket::mapped_addrs {

struct EndpointIdHash {
  std::size_t operator()(const EndpointId& id) const noexcept;
};
struct RelayPathHash {
  std::size_t operator()(const transports::RelayPath& key) const noexcept;
};
struct CustomAddrHash {
  std::size_t operator()(const CustomAddr& addr) const noexcept;
};

// The debug text of a table key, for the trace event.
std::string key_debug(const EndpointId& key);
std::string key_debug(const transports::RelayPath& key);
std::string key_debug(const CustomAddr& key);

template <class Key, class Addr, class KeyHash>
class AddrMap {
 public:
  AddrMap() : inner_(std::make_shared<Inner>()) {}

  // The address of `key`, allocated on first use (lookup, allocation and both insertions under one
  // hold of the lock, so concurrent callers with one key get one address).
  Addr get_or_create(const Key& key) const {
    std::lock_guard lock(inner_->mu);
    if (auto it = inner_->by_key.find(key); it != inner_->by_key.end()) return it->second;
    const Addr addr = Addr::generate();
    inner_->by_key.emplace(key, addr);
    inner_->by_addr.emplace(addr, key);
    KESTRUNE_TRACE("corvane::socket::mapped_addrs", "generated new addr", {"addr", addr.ip().to_string()},
                   {"key", key_debug(key)});
    return addr;
  }

  // A copy of the key `addr` stands for, or none.
  std::optional<Key> lookup(const Addr& addr) const {
    std::lock_guard lock(inner_->mu);
    if (auto it = inner_->by_addr.find(addr); it != inner_->by_addr.end()) return it->second;
    return std::nullopt;
  }

  // Entries in the table.
  std::size_t len() const {
    std::lock_guard lock(inner_->mu);
    return inner_->by_key.size();
  }

  // "AddrMap { inner: .. }" (the contents are not listed).
  std::string debug() const { return "AddrMap { inner: Mutex { .. } }"; }

 private:
  struct Inner {
    std::mutex mu;
    std::unordered_map<Key, Addr, KeyHash> by_key;
    std::unordered_map<Addr, Key, MappedAddrHash> by_addr;
  };
  std::shared_ptr<Inner> inner_;
};

using EndpointIdAddrMap = AddrMap<EndpointId, EndpointIdMappedAddr, EndpointIdHash>;
using RelayAddrMap = AddrMap<transports::RelayPath, RelayMappedAddr, RelayPathHash>;
using CustomAddrMap = AddrMap<CustomAddr, CustomMappedAddr, CustomAddrHash>;

// The socket's three tables, created empty with the remote map and shared by everything that
// converts addresses.
struct MappedAddrs {
  EndpointIdAddrMap endpoint_addrs;
  RelayAddrMap relay_addrs;
  CustomAddrMap custom_addrs;

  // "MappedAddrs { endpoint_addrs: AddrMap { .. }, relay_addrs: .., custom_addrs: .. }".
  std::string debug() const;
};

// The path a peer address of the QUIC layer stands for: a plain IP address in canonical form
// (::ffff:a.b.c.d becomes a.b.c.d, flow label and scope id dropped; anything else unchanged), the
// relay path or custom address a mapped address of those kinds stands for, or none, with an ERROR
// event (target corvane::socket::remote_map) for a relay or custom address the tables do not hold
// and for a device's mixed address, which has no single path.
std::optional<transports::PathAddr> mapped_to_transport_addr(const platform::udp::Endpoint& addr,
                                                             const RelayAddrMap& relay_addrs,
                                                             const CustomAddrMap& custom_addrs);

}  // namespace corvane::socket::mapped_addrs
