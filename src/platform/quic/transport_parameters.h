#pragma once
// QUIC transport parameters: the values each endpoint announces in the handshake (the bytes of the
// quic_transport_parameters TLS extension, 0x39), with their encoding, decoding and validation.
//
// Decoding checks what the receiver must: every parameter's length and range, no duplicates, and
// that a client sends none of the server-only parameters. Unknown parameters are skipped (that is
// how extensions and greasing stay compatible). Matching the connection ids against the ones
// actually seen in packets is the connection's job (it knows them).
//
// The wire layout is described in docs/formats/quic-packets.md.

#include <array>
#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "platform/quic/connection_id.h"
#include "platform/quic/transport_error.h"
#include "platform/quic/wire.h"

namespace platform::quic {

enum class Side : std::uint8_t { Client, Server };

struct PreferredAddress {
  std::array<std::uint8_t, 4> ipv4{};
  std::uint16_t ipv4_port = 0;
  std::array<std::uint8_t, 16> ipv6{};
  std::uint16_t ipv6_port = 0;
  ConnectionId cid;
  StatelessResetToken reset_token{};

  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

struct TransportParameters {
  std::optional<ConnectionId> original_destination_connection_id;  // server only
  std::uint64_t max_idle_timeout_ms = 0;                             // 0: no idle timeout
  std::optional<StatelessResetToken> stateless_reset_token;          // server only
  std::uint64_t max_udp_payload_size = 65527;
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  std::uint64_t ack_delay_exponent = 3;
  std::uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;                 // server only
  std::uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionId> initial_source_connection_id;
  std::optional<ConnectionId> retry_source_connection_id;            // server only
  std::uint64_t max_datagram_frame_size = 0;                         // 0: DATAGRAM frames not accepted
  std::optional<std::uint32_t> initial_max_path_id;                  // present: multipath offered
  // Address discovery: 0 provides observed addresses, 1 wants them, 2 both; none: not supported.
  std::optional<std::uint8_t> address_discovery;
  // NAT traversal: the sender's concurrency limit (present and > 0: supported).
  std::optional<std::uint64_t> nat_traversal;

  friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

namespace transport_parameter_id {
constexpr std::uint64_t kOriginalDestinationConnectionId = 0x00;
constexpr std::uint64_t kMaxIdleTimeout = 0x01;
constexpr std::uint64_t kStatelessResetToken = 0x02;
constexpr std::uint64_t kMaxUdpPayloadSize = 0x03;
constexpr std::uint64_t kInitialMaxData = 0x04;
constexpr std::uint64_t kInitialMaxStreamDataBidiLocal = 0x05;
constexpr std::uint64_t kInitialMaxStreamDataBidiRemote = 0x06;
constexpr std::uint64_t kInitialMaxStreamDataUni = 0x07;
constexpr std::uint64_t kInitialMaxStreamsBidi = 0x08;
constexpr std::uint64_t kInitialMaxStreamsUni = 0x09;
constexpr std::uint64_t kAckDelayExponent = 0x0a;
constexpr std::uint64_t kMaxAckDelay = 0x0b;
constexpr std::uint64_t kDisableActiveMigration = 0x0c;
constexpr std::uint64_t kPreferredAddress = 0x0d;
constexpr std::uint64_t kActiveConnectionIdLimit = 0x0e;
constexpr std::uint64_t kInitialSourceConnectionId = 0x0f;
constexpr std::uint64_t kRetrySourceConnectionId = 0x10;
constexpr std::uint64_t kMaxDatagramFrameSize = 0x20;
constexpr std::uint64_t kInitialMaxPathId = 0x3e;
constexpr std::uint64_t kAddressDiscovery = 0x9f81a176;
constexpr std::uint64_t kNatTraversal = 0x3d7e9f0bca12fea6;
}  // namespace transport_parameter_id

// The extension bytes for `params` as sent by `sender`. Only parameters that differ from their
// defaults are written (connection ids and tokens whenever present). Precondition: `params` is valid
// for `sender` (server-only parameters absent for a client).
Bytes encode_transport_parameters(const TransportParameters& params);

// Parses the peer's extension bytes; `sender` is the peer's side. Errors are TRANSPORT_PARAMETER_ERROR
// with a reason naming the parameter: truncated or over-long values, out-of-range values
// (max_udp_payload_size < 1200, ack_delay_exponent > 20, max_ack_delay >= 2^14, stream counts > 2^60,
// active_connection_id_limit < 2, a zero-length preferred-address id, initial_max_path_id > 2^32-1,
// address_discovery above 2, a nat_traversal limit of 0),
// duplicates, and server-only
// parameters from a client.
tl::expected<TransportParameters, TransportError> decode_transport_parameters(ByteSpan bytes, Side sender);

}  // namespace platform::quic
