/*
 * Takes a full reading of the network over a socket of its own and keeps just the addresses.
 */
#include "platform/netmon/local_addresses.h"

#include "platform/netmon/netlink_network.h"

namespace platform::netmon {

error::Result<LocalAddresses, error::IoError> local_addresses() {
  auto state = read_state();
  if (!state) return tl::unexpected(state.error());
  return std::move(state->local_addresses);
}

}  // namespace platform::netmon
