// Endpoints for tests on one machine: bound to 127.0.0.1 and ::1 (or one of them), relays off, port
// mapping off, over a scripted network that reports exactly the loopback addresses, so nothing depends
// on the machine's interfaces. Link kestrune_corvane and kestrune_test_netmon.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/endpoint.h"
#include "corvane/endpoint_builder.h"
#include "corvane/quic_transport_config.h"
#include "corvane/socket/addr_conv.h"
#include "support/netmon/scripted_network.h"

namespace test_support::net {

enum class LoopbackFamily { Both, V4Only, V6Only };

struct LoopbackOptions {
  LoopbackFamily family = LoopbackFamily::Both;
  // Loopback answers in microseconds: a connection closed before its first RTT sample drains in 3 PTOs
  // of the initial RTT, which at the default 333 ms is seconds of waiting in every close.
  bool short_initial_rtt = false;
};

inline std::shared_ptr<platform::netmon::Network> scripted_loopback_network() {
  platform::netmon::State s;
  s.local_addresses.regular = {boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("::1")};
  s.have_v4 = true;
  s.have_v6 = true;
  s.default_route_interface = "lo";
  return std::make_shared<test_support::netmon::ScriptedNetwork>(s);
}

inline corvane::EndpointBuilder loopback_endpoint_builder(std::vector<std::string> alpns = {},
                                                          LoopbackOptions options = {}) {
  namespace tr = corvane::socket::transports;
  corvane::EndpointBuilder b;
  b.set_default_crypto_provider();
  b.transports.clear();
  if (options.family != LoopbackFamily::V6Only) {
    b.transports.push_back({tr::ip::IpTransportConfig(
        tr::ip::IpTransportConfig::V4{{boost::asio::ip::make_address_v4("127.0.0.1"), 8}, 0, true, false})});
  }
  if (options.family != LoopbackFamily::V4Only) {
    b.transports.push_back({tr::ip::IpTransportConfig(
        tr::ip::IpTransportConfig::V6{{boost::asio::ip::make_address_v6("::1"), 128}, 0, 0, true, false})});
  }
  b.accepted_alpns = std::move(alpns);
  b.network = scripted_loopback_network();
  b.port_mapping_disabled = true;
  if (options.short_initial_rtt) {
    auto quic = std::make_shared<corvane::QuicTransportConfig>(*corvane::default_quic_transport_config());
    quic->connection.initial_rtt = std::chrono::milliseconds(10);
    b.quic_transport = std::move(quic);
  }
  return b;
}

// The address another endpoint on this machine dials `ep` at: its id and its bound sockets.
inline corvane::EndpointAddr loopback_addr_of(const corvane::Endpoint& ep) {
  std::set<corvane::SocketAddr> direct;
  for (const auto& s : ep.bound_sockets()) direct.insert(corvane::socket::from_udp_endpoint(s));
  return corvane::EndpointAddr::from_parts(ep.id(), std::nullopt, direct);
}

}  // namespace test_support::net
