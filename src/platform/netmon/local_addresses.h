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
  std::vector<IpAddress> regular;   // of interfaces that are up
  std::vector<IpAddress> loopback;  // 127.0.0.0/8, ::1 and whatever a loopback interface holds
  bool operator==(const LocalAddresses&) const = default;
};

// Each address once, in plain form (IPv4 as IPv4), by interface index and then in the order the
// system lists them; IPv6 link-local addresses carry their interface index as scope id. Interfaces
// that are down count with none. The same reading as the network monitor's (read_state()), in the
// calling thread's network namespace; it blocks while the kernel answers.
// Errors: the system's, when it cannot list its interfaces.
error::Result<LocalAddresses, error::IoError> local_addresses();

}  // namespace platform::netmon
