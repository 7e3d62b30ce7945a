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

// Opening ahead: a thread other than the connection's decrypts the 1-RTT packets of a received batch
// into copies while the connection works through the batch's first datagrams; the connection then
// takes such a plaintext in place of opening the packet itself, when it would open that packet with
// the same keys, on the same path, under the same packet number. The datagram is left as it came, so
// whatever the connection decides differently it opens as ever.

// What the connection's thread hands over for one connection id: the keys of the current phase.
struct OpenAheadKeys {
  crypto::OffThreadOpener opener;
  ConnectionId dcid;
  std::uint32_t path_id = 0;
  bool key_phase = false;
  std::optional<std::uint64_t> largest_received;  // of the path's packet number space
};

// A packet opened ahead: the plaintext of the datagram that begins at `datagram`.
struct OpenedAhead {
  const std::uint8_t* datagram = nullptr;
  const void* keys = nullptr;  // PacketProtector::identity of the keys that opened it
  std::uint32_t path_id = 0;
  std::uint64_t pn = 0;
  std::span<std::uint8_t> plaintext;
  // Its header with protection removed: the fields, and the bytes (in the copy, before the plaintext).
  UnprotectedHeader header{};
  std::span<const std::uint8_t> header_bytes;
};

// Opens the short-header packet filling `datagram` (unchanged) into `out` (as large as the datagram):
// its unprotected header, then its plaintext. False for a datagram of another id or key phase, one
// too short, or one that does not authenticate.
bool open_ahead(std::span<const std::uint8_t> datagram, OpenAheadKeys& keys, std::span<std::uint8_t> out,
                OpenedAhead& opened);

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
  // As apply, on the thread that owns the keys (their own lane).
  void apply_as_owner(std::span<std::uint8_t> buffer);
};

}  // namespace platform::quic
