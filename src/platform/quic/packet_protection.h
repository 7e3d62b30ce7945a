#pragma once
// Applying and removing the protection of one QUIC packet: AEAD over the payload (the header as
// associated data) and header protection over the first byte's low bits and the packet number.
//
// Receiving is two steps because a short header's key phase is only readable once header protection
// is off, and the header protection key does not change with the key phase:
//   1. `remove_header_protection` with the level's protector (any key phase);
//   2. `open_payload` with the protector the key phase selects.
// Both work in place on the caller's datagram buffer.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/quic/crypto/packet_protector.h"
#include "platform/quic/packet_header.h"
#include "platform/quic/wire.h"

namespace platform::quic {

// Bytes that must follow the packet number offset in a sealed packet for the header protection sample
// (4 bytes skipped as the longest packet number, then 16 bytes of sample).
constexpr std::size_t kSampleOffset = 4;
constexpr std::size_t kMinProtectedAfterPn = kSampleOffset + crypto::kSampleSize;

struct UnprotectedHeader {
  std::uint8_t first_byte;      // with header protection removed
  std::size_t pn_length;        // 1..4
  std::uint64_t truncated_pn;
  bool key_phase;               // short headers only
  bool reserved_bits_set;       // must be a PROTOCOL_VIOLATION once the payload authenticates
};

// Removes header protection of the packet `packet` (the bytes of this packet only, as split by
// `parse_packet_header`, which gave `header`). nullopt when the packet is too short to sample.
std::optional<UnprotectedHeader> remove_header_protection(std::span<std::uint8_t> packet,
                                                          const PacketHeader& header,
                                                          crypto::PacketProtector& protector);

// Decrypts the payload in place; returns the plaintext (a view into `packet`), or nullopt when it
// does not authenticate. Precondition: header protection was removed.
std::optional<std::span<std::uint8_t>> open_payload(std::span<std::uint8_t> packet, const PacketHeader& header,
                                                    const UnprotectedHeader& unprotected, std::uint64_t pn,
                                                    crypto::PacketProtector& protector, std::uint32_t path_id = 0);

// Seals a packet built in `out` from `packet_start`: the header (up to and including a packet number
// of `pn_len` bytes at `pn_offset`) followed by the plaintext payload. Appends the tag, encrypts, and
// applies header protection. For long headers the Length field must already count the tag.
// Precondition: at least kMinProtectedAfterPn bytes follow pn_offset once the tag is added.
void seal_packet(Bytes& out, std::size_t packet_start, std::size_t pn_offset, std::size_t pn_len, std::uint64_t pn,
                 crypto::PacketProtector& protector, std::uint32_t path_id = 0);

// A packet built into a datagram buffer whose sealing is left to another thread: bytes [start, end)
// hold its header and plaintext payload followed by room for the tag; `pn_offset` counts from
// `start`. `apply` seals it as seal_packet would, in the buffer the offsets refer to.
struct DeferredSeal {
  crypto::OffThreadSealer sealer;
  std::uint64_t pn = 0;
  std::uint32_t path_id = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint16_t pn_offset = 0;
  std::uint8_t pn_len = 0;

  void apply(std::span<std::uint8_t> buffer);
};

}  // namespace platform::quic
