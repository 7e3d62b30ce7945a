#pragma once
// Socket addresses between the UDP layer's form (`platform::udp::Endpoint`) and the device's
// (`corvane::SocketAddr`), and their one text form in logs and debug texts.
//
// The UDP layer carries no flow label: converting from it gives flow label 0, and a flow label is
// dropped on the way to it. Scope ids pass both ways.

#include <string>

#include "corvane/socket_addr.h"
#include "platform/udp/udp_socket.h"

namespace corvane::socket {

platform::udp::Endpoint to_udp_endpoint(const SocketAddr& addr);
// Keeps the family: an IPv4-mapped IPv6 address stays IPv6 (see `platform::udp::from_ipv6_form`).
SocketAddr from_udp_endpoint(const platform::udp::Endpoint& ep);

// "a.b.c.d:port", or "[v6]:port" with "%scope" in decimal when the scope id is not zero.
std::string addr_text(const platform::udp::Endpoint& ep);
// "a.b.c.d", or the RFC 5952 form of an IPv6 address (with "%scope" when not zero).
std::string ip_text(const platform::udp::IpAddress& ip);

}  // namespace corvane::socket
