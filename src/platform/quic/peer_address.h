#pragma once
// Addresses as the QUIC core sees them: IPv6 only (IPv4 peers as ::ffff:a.b.c.d) with a port.
//
// A network path is the pair the connection sends over: the peer's address and, when the socket
// told us which local IP a datagram arrived at, that local IP (none: the socket chooses).

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/quic/ecn.h"
#include "platform/quic/wire.h"

namespace platform::quic {

using IpAddress = std::array<std::uint8_t, 16>;

// A UDP peer: an IPv6 address (IPv4 peers as ::ffff:a.b.c.d) and a port.
struct PeerAddress {
  IpAddress ip{};
  std::uint16_t port = 0;
  friend auto operator<=>(const PeerAddress&, const PeerAddress&) = default;
};

struct NetworkPath {
  PeerAddress remote;
  std::optional<IpAddress> local_ip;
  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// One datagram a connection wants sent: where to, from which local IP (none: the socket's choice).
struct Transmit {
  PeerAddress destination;
  std::optional<IpAddress> src_ip;
  Bytes contents;
  Ecn ecn = Ecn::NotEct;  // the codepoint to mark the datagram with
};

// Where a datagram that was appended to a caller's buffer goes, and how it is marked.
struct TransmitTo {
  PeerAddress destination;
  std::optional<IpAddress> src_ip;
  Ecn ecn = Ecn::NotEct;
};

// Datagrams appended one after the other for one destination (see Connection::poll_transmit_run):
// `count` of them, every one but the last `segment` bytes long, the last `last` bytes (at most
// `segment`), so they can leave as one segmented send.
struct TransmitRun {
  std::size_t count = 0;
  std::size_t segment = 0;
  std::size_t last = 0;
};

// Builds one datagram with `poll(Bytes&) -> std::optional<TransmitTo>` in `spare` (a buffer kept for
// reuse) and hands it out with that buffer; the buffer stays in `spare` when nothing goes.
template <class Poll>
std::optional<std::pair<TransmitTo, Bytes>> poll_into_spare(Bytes& spare, Poll&& poll) {
  Bytes out = std::move(spare);
  out.clear();
  std::optional<TransmitTo> to = poll(out);
  if (!to) {
    spare = std::move(out);
    return std::nullopt;
  }
  return std::pair<TransmitTo, Bytes>{*to, std::move(out)};
}

}  // namespace platform::quic
