#pragma once
// QUIC packet headers as they appear on the wire before header protection is removed: long headers
// (Initial, 0-RTT, Handshake, Retry), version negotiation packets, and short (1-RTT) headers.
//
// `parse_packet_header` splits the first packet off a datagram (long-header packets carry a Length,
// so a datagram can hold several coalesced packets; a short-header packet runs to the datagram's
// end). It reads only the unprotected fields; the packet number offset it reports is where header
// protection starts. The spans it returns borrow from the datagram.
//
// The wire layout is described in docs/formats/quic-packets.md.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "platform/quic/connection_id.h"
#include "platform/quic/wire.h"

namespace platform::quic {

constexpr std::uint32_t kVersion1 = 0x00000001;

enum class PacketType : std::uint8_t {
  Initial,
  ZeroRtt,
  Handshake,
  Retry,
  VersionNegotiation,
  OneRtt,
};

// Why a datagram's bytes are not a packet we can even route; such packets are dropped silently.
enum class HeaderError : std::uint8_t {
  Truncated,          // the bytes end inside the header or the Length exceeds the datagram
  InvalidCidLength,   // a v1 connection id longer than 20 bytes
  FixedBitClear,      // the fixed bit of a v1 packet is 0 (we never grease it)
};

struct PacketHeader {
  PacketType type = PacketType::OneRtt;
  std::uint32_t version = 0;        // 0 for version negotiation; unset (0) for short headers
  ConnectionId dcid;
  ConnectionId scid;                // long headers only
  ByteSpan token;                   // Initial: the token; Retry: the retry token
  ByteSpan retry_integrity_tag;     // Retry: the 16-byte tag
  std::vector<std::uint32_t> supported_versions;  // version negotiation only
  std::size_t pn_offset = 0;        // offset of the (protected) packet number within the packet
  std::size_t packet_size = 0;      // bytes of this packet in the datagram, header included
  bool unknown_version = false;     // a long header whose version is not one we speak
};

// Parses the packet at the start of `datagram`. `short_dcid_len` is the length of the connection ids
// this endpoint issues (needed to find the end of a short header's DCID). For a long header of a
// version we do not speak, only the version-independent fields are filled (dcid/scid may then be up
// to 255 bytes, so they are reported as truncated to 20 and `unknown_version` is set).
tl::expected<PacketHeader, HeaderError> parse_packet_header(ByteSpan datagram, std::size_t short_dcid_len);

// Connection id lengths longer than 20 of an unknown version are carried through version
// negotiation verbatim, so the raw bytes are returned here.
struct RawLongIds {
  ByteSpan dcid;
  ByteSpan scid;
};
std::optional<RawLongIds> raw_long_header_ids(ByteSpan datagram);

// The long packet type bits for v1 (also used to build headers).
std::uint8_t long_type_bits(PacketType type);

// Writes a long header up to and including the packet number; leaves a 4-byte-varint (2-byte, as
// packets never exceed 16383 bytes) Length field to patch once the payload is known. Returns the
// offset of the Length field; the packet number follows it. `pn_len` is 1..4.
struct LongHeaderLayout {
  std::size_t length_offset;
  std::size_t pn_offset;
};
LongHeaderLayout write_long_header(WireWriter& w, PacketType type, std::uint32_t version,
                                   const ConnectionId& dcid, const ConnectionId& scid, ByteSpan token,
                                   std::uint64_t truncated_pn, std::size_t pn_len);
// After the payload is written: sets Length to the bytes after the Length field plus `tag_size`
// (the AEAD tag that sealing will append).
void finish_long_header(Bytes& packet, const LongHeaderLayout& layout, std::size_t tag_size);

// Writes a short header; returns the packet number offset.
std::size_t write_short_header(WireWriter& w, const ConnectionId& dcid, bool key_phase, bool spin,
                               std::uint64_t truncated_pn, std::size_t pn_len);

// A version negotiation packet answering a client packet with the given ids (swapped).
Bytes build_version_negotiation(ByteSpan client_dcid, ByteSpan client_scid,
                                const std::vector<std::uint32_t>& versions, std::uint8_t random_bits);

// A Retry packet without its integrity tag (the caller appends the tag computed over the pseudo
// packet). Returns the packet bytes.
Bytes build_retry_without_tag(const ConnectionId& dcid, const ConnectionId& scid, ByteSpan token,
                              std::uint8_t random_bits);

// Packet numbers: the bytes needed to send `pn` when `largest_acked` is the largest acknowledged
// (nullopt when nothing was acknowledged yet), and decoding of a truncated number.
std::size_t packet_number_length(std::uint64_t pn, std::optional<std::uint64_t> largest_acked);
std::uint64_t decode_packet_number(std::optional<std::uint64_t> largest_received, std::uint64_t truncated,
                                   std::size_t pn_len);

}  // namespace platform::quic
