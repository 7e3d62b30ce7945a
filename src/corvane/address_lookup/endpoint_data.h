#pragma once
// What an endpoint publishes about itself and what a lookup finds about another: `UserData`,
// `EndpointData` (addresses and user data), `EndpointInfo` and the lookup stream's `Item`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/endpoint_addr.h"

namespace corvane::address_lookup {

// A short UTF-8 text published beside the addresses.
struct UserData {
  std::string text;
  // "UserData(\"text\")".
  std::string debug() const;
  friend bool operator==(const UserData&, const UserData&) = default;
};

struct EndpointData {
  // Distinct entries in the order they were added (see dedup_transport_addrs).
  std::vector<TransportAddr> addrs;
  std::optional<UserData> user_data;

  std::string debug() const;
  friend bool operator==(const EndpointData&, const EndpointData&) = default;
};

struct EndpointInfo {
  EndpointId endpoint_id;
  EndpointData data;
  std::string debug() const;
  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

// One result of a lookup stream.
struct Item {
  EndpointInfo endpoint_info;
  std::string provenance;  // the service: "keyrec", "dns"
  std::optional<std::uint64_t> last_updated;
  std::string debug() const;
};

// "Relay(url)", "Ip(addr)", "Custom(CustomAddr { .. })".
std::string transport_addr_debug(const TransportAddr& addr);

}  // namespace corvane::address_lookup
