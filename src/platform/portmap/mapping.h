#pragma once
// What the port-mapping client keeps of one mapping and the blocking steps that obtain, renew and
// remove it on each protocol. Internal to the client (client.h); each step runs on the blocking pool
// and bounds its own waiting by `Timings`.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/error/error.h"
#include "platform/portmap/pcp_message.h"
#include "platform/portmap/socket_addr_v4.h"

namespace platform::portmap::detail {

enum class Protocol { Pcp, NatPmp, Upnp };
const char* to_string(Protocol p);

struct Timings {
  // PCP and NAT-PMP: the first retransmission comes after `first_retry`, each later one after twice
  // the wait before; the exchange gives up after `exchange`.
  std::chrono::milliseconds first_retry{250};
  std::chrono::milliseconds exchange{1000};
  // UPnP: how long discovery listens for answers; the bound of each HTTP exchange with the gateway.
  std::chrono::milliseconds discovery{1000};
  std::chrono::milliseconds http{2000};
};

struct Mapping {
  Protocol protocol = Protocol::Pcp;
  boost::asio::ip::address_v4 gateway;
  boost::asio::ip::address_v4 local_ip;  // this device's address towards the gateway
  std::uint16_t local_port = 0;
  SocketAddrV4 external;
  std::uint32_t lifetime_s = 0;  // as granted
  PcpNonce nonce{};              // PCP: renewals and the removal reuse it
  std::string control_url;       // UPnP
  std::string service_type;      // UPnP
};

struct Attempt {
  boost::asio::ip::address_v4 gateway;
  std::string interface;  // the gateway's interface (UPnP discovery goes out only there)
  std::uint16_t local_port = 0;
  std::uint32_t lifetime_s = 0;
  std::optional<Mapping> renew;  // the mapping being renewed on this protocol, if any
  Timings timings;
};

// Each returns the granted mapping, or why there is none (no answer, a refusal, an answer that fails
// the checks). A granted mapping never has external address 0.0.0.0 or port 0.
error::Result<Mapping, error::Error> pcp_map(const Attempt& a);
error::Result<Mapping, error::Error> nat_pmp_map(const Attempt& a);
error::Result<Mapping, error::Error> upnp_map(const Attempt& a);

// Removes `m` from its gateway. `wait` false: the request is sent and its answer not awaited (for
// UPnP the delete is still one HTTP exchange; the caller runs it detached). Failures are logged only.
void remove_mapping(const Mapping& m, const Timings& t, bool wait);

void remove_pcp(const Mapping& m, const Timings& t, bool wait);
void remove_nat_pmp(const Mapping& m, const Timings& t, bool wait);
void remove_upnp(const Mapping& m);

// This device's IPv4 address on the route to `gateway` (no packet is sent).
error::Result<boost::asio::ip::address_v4, error::Error> local_address_towards(const boost::asio::ip::address_v4& gateway);

}  // namespace platform::portmap::detail
