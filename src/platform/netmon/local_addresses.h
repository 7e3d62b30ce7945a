#pragma once
// The machine's local IP addresses as its interfaces hold them right now: what a network change is
// judged against (a path whose local address is no longer among them cannot carry on).

#include <vector>

#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/udp/udp_socket.h"

namespace platform::netmon {

using udp::IpAddress;

struct LocalAddresses {
  std::vector<IpAddress> regular;   // of interfaces that are up, in the system's order
  std::vector<IpAddress> loopback;  // 127.0.0.0/8, ::1 and whatever a loopback interface holds
};

// Each address once, in plain form (IPv4 as IPv4). Interfaces that are down count with none.
// Errors: the system's, when it cannot list its interfaces.
error::Result<LocalAddresses, error::IoError> local_addresses();

}  // namespace platform::netmon
