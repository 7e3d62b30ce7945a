#pragma once
// The small shared types of the transports: how a receive or send that cannot complete now says so
// (poll results), the wake-up a waiting caller registers, the received-datagram record `RecvInfo`
// and `Datagrams`, the contents of a relay datagram.
//
// Polling in this layer: a receive is `try_recv` (never waits) plus `notify_readable`, which arms one
// wake-up for when a receive may succeed; a send is `poll_send`, which either completes or reports
// pending, and then, when given a waker, calls it once the send may succeed.

#include <cstdint>
#include <functional>
#include <optional>

#include "corvane/custom_addr.h"
#include "corvane/socket/transports/path_addr.h"
#include "corvane_relay/protos/datagrams.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/udp/udp_socket.h"

namespace corvane::socket::transports {

using platform::udp::RecvMeta;
using platform::udp::Transmit;

// One wake-up: `wake` runs on (or is posted to) `executor`. Copies share the callback.
struct Waker {
  platform::async::Executor executor;
  std::function<void()> wake;
};

// A receive: the number of buffers filled (0: ready with nothing), nullopt when pending, or an error.
using PollRecv = platform::error::Result<std::optional<std::size_t>, platform::error::IoError>;
// A send: done or failed, or nullopt when pending.
using PollSend = std::optional<platform::error::Result<void, platform::error::IoError>>;

// Where one received datagram came from, as the transport that delivered it fills it in.
struct RecvInfo {
  PathAddr remote;  // Ip in canonical form (IPv4 as IPv4), Relay, or Custom
  std::optional<CustomAddr> local;  // the local custom address that received it (custom transports)
};

// The contents of a relay datagram: the relay protocol's record (contents a shared slice; the debug
// text "Datagrams { ecn: .., segment_size: .., .. }" never shows them).
using Datagrams = corvane_relay::protos::Datagrams;

// The number of datagrams `len` bytes of segment size `segment` make (1 without a segment size or
// with size 0).
inline std::size_t datagram_count(std::size_t len, std::optional<std::size_t> segment) {
  if (!segment || *segment == 0) return 1;
  return len / *segment + (len % *segment != 0 ? 1 : 0);
}

}  // namespace corvane::socket::transports
