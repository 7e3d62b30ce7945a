/*
 * Protects and unprotects single QUIC packets. On receipt, remove_header_protection unmasks the
 * first byte and packet number in place, and open_payload uses the length found there to split
 * header from payload; the caller supplies the full packet number in between. open_ahead runs both
 * steps in one call but writes to a separate buffer. Sealing goes the opposite way through
 * seal_bytes, which encrypts first and masks afterwards, because the mask is computed from
 * ciphertext. seal_packet and the two DeferredSeal methods differ only in who provides the keys
 * and the room for the tag.
 */
#include "platform/quic/packet_protection.h"

#include <algorithm>

#include "platform/error/assert.h"

namespace platform::quic {

std::optional<UnprotectedHeader> remove_header_protection(std::span<std::uint8_t> packet, const PacketHeader& header,
                                                          crypto::PacketProtector& protector) {
  // This one check also covers the packet number bytes unmasked below, at most four. With
  // pn_offset 9 the packet needs 9 + 4 + 16 = 29 bytes.
  if (header.pn_offset + kMinProtectedAfterPn > packet.size()) return std::nullopt;
  // The sample position assumes a four-byte packet number, since the real length is still masked
  // at this point.
  std::span<const std::uint8_t, crypto::kSampleSize> sample(packet.data() + header.pn_offset + kSampleOffset,
                                                            crypto::kSampleSize);
  const crypto::HeaderMask mask = protector.header_mask(sample);
  const bool is_long = packet[0] & 0x80;
  // Long headers have four masked low bits, short headers five. The top bit is never masked, so
  // the header form can be read beforehand.
  const std::uint8_t first = static_cast<std::uint8_t>(packet[0] ^ (mask[0] & (is_long ? 0x0f : 0x1f)));
  packet[0] = first;
  UnprotectedHeader u{};
  u.first_byte = first;
  // The low two bits hold the length minus one, so 0b10 means three bytes. They are meaningful
  // only after unmasking.
  u.pn_length = (first & 0x03) + 1;
  u.truncated_pn = 0;
  for (std::size_t i = 0; i < u.pn_length; ++i) {
    packet[header.pn_offset + i] ^= mask[1 + i];
    // Big-endian: bytes 0x01 0x2c give 300.
    u.truncated_pn = (u.truncated_pn << 8) | packet[header.pn_offset + i];
  }
  u.key_phase = !is_long && (first & 0x04);
  // Only reported here, because nothing has been authenticated yet.
  u.reserved_bits_set = is_long ? (first & 0x0c) != 0 : (first & 0x18) != 0;
  return u;
}

std::optional<std::span<std::uint8_t>> open_payload(std::span<std::uint8_t> packet, const PacketHeader& header,
                                                    const UnprotectedHeader& unprotected, std::uint64_t pn,
                                                    crypto::PacketProtector& protector, std::uint32_t path_id) {
  const std::size_t header_len = header.pn_offset + unprotected.pn_length;
  if (header_len + crypto::kTagSize > packet.size()) return std::nullopt;
  std::size_t plain = 0;
  // The unmasked header is the associated data, so a header still masked would fail to
  // authenticate.
  if (!protector.open(pn, packet.first(header_len), packet.subspan(header_len), plain, path_id)) return std::nullopt;
  return packet.subspan(header_len, plain);
}

bool open_ahead(std::span<const std::uint8_t> datagram, OpenAheadKeys& keys, std::span<std::uint8_t> out,
                OpenedAhead& opened) {
  // A short header carries no connection ID length, so it comes from the expected ID.
  const std::size_t pn_offset = 1 + keys.dcid.size();
  // The size test comes first, so that the reads of the first byte and the ID stay in bounds.
  if (datagram.size() < pn_offset + kMinProtectedAfterPn || (datagram[0] & 0x80) != 0) return false;
  if (!std::equal(keys.dcid.bytes().begin(), keys.dcid.bytes().end(), datagram.begin() + 1)) return false;
  std::span<const std::uint8_t, crypto::kSampleSize> sample(datagram.data() + pn_offset + kSampleOffset,
                                                            crypto::kSampleSize);
  const crypto::HeaderMask mask = keys.opener.header_mask(sample);
  const auto first = static_cast<std::uint8_t>(datagram[0] ^ (mask[0] & 0x1f));
  // The opener holds the keys of one phase only; a packet of the other phase is left before
  // anything is written to `out`.
  if (((first & 0x04) != 0) != keys.key_phase) return false;
  const std::size_t pn_length = (first & 0x03) + 1;
  const std::size_t header_len = pn_offset + pn_length;
  if (header_len + crypto::kTagSize > datagram.size()) return false;
  // The header is copied masked and unmasked in the copy, which then serves as associated data.
  std::copy_n(datagram.begin(), header_len, out.begin());
  out[0] = first;
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < pn_length; ++i) {
    out[pn_offset + i] ^= mask[1 + i];
    truncated = (truncated << 8) | out[pn_offset + i];
  }
  // The AEAD nonce depends on the full number, so a wrong expansion makes the open fail.
  const std::uint64_t pn = decode_packet_number(keys.largest_received, truncated, pn_length);
  std::size_t plain = 0;
  if (!keys.opener.open_to(pn, out.first(header_len), datagram.subspan(header_len), out.subspan(header_len), plain,
                           keys.path_id))
    return false;
  // Filled in only on success. The plaintext and header bytes are views into `out`, which must
  // outlive their use.
  opened = OpenedAhead{datagram.data(),
                       keys.opener.identity(),
                       keys.path_id,
                       pn,
                       out.subspan(header_len, plain),
                       UnprotectedHeader{first, pn_length, truncated, keys.key_phase, (first & 0x18) != 0},
                       out.first(header_len)};
  return true;
}

namespace {

// Seals `packet` (header, plaintext payload, then room for the tag) and applies header protection.
template <typename Sealer>
void seal_bytes(std::span<std::uint8_t> packet, std::size_t pn_offset, std::size_t pn_len, std::uint64_t pn,
                Sealer& sealer, std::uint32_t path_id) {
  const std::size_t header_end = pn_offset + pn_len;
  const std::size_t payload_end = packet.size() - crypto::kTagSize;
  const auto header = packet.first(header_end);
  const auto payload = packet.subspan(header_end, payload_end - header_end);
  const std::span<std::uint8_t, crypto::kTagSize> tag(packet.data() + payload_end, crypto::kTagSize);
  sealer.seal(pn, header, payload, tag, path_id);
  // Must follow the seal: the sample is ciphertext, and with a short payload it reaches into the
  // tag.
  std::span<const std::uint8_t, crypto::kSampleSize> sample(packet.data() + pn_offset + kSampleOffset,
                                                            crypto::kSampleSize);
  const crypto::HeaderMask mask = sealer.header_mask(sample);
  const bool is_long = packet[0] & 0x80;
  packet[0] ^= mask[0] & (is_long ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

// A deferred seal's keys on their own lane.
struct OwnerLane {
  crypto::OffThreadSealer& sealer;
  void seal(std::uint64_t pn, std::span<const std::uint8_t> header, std::span<std::uint8_t> payload,
            std::span<std::uint8_t, crypto::kTagSize> tag, std::uint32_t path_id) {
    sealer.seal_as_owner(pn, header, payload, tag, path_id);
  }
  crypto::HeaderMask header_mask(std::span<const std::uint8_t, crypto::kSampleSize> sample) {
    return sealer.header_mask_as_owner(sample);
  }
};

}  // namespace

void seal_packet(Bytes& out, std::size_t packet_start, std::size_t pn_offset, std::size_t pn_len, std::uint64_t pn,
                 crypto::PacketProtector& protector, std::uint32_t path_id) {
  // Both offsets count from the start of `out`. With pn_offset 9 and a one-byte number, `out`
  // needs 13 bytes before the tag, so at least three of payload.
  KESTRUNE_ASSERT(out.size() + crypto::kTagSize >= pn_offset + kMinProtectedAfterPn && pn_offset + pn_len <= out.size(),
                  "a sealed packet is long enough to sample");
  out.resize(out.size() + crypto::kTagSize);
  // Rebased to the packet: start 1200 and pn_offset 1209 give 9.
  seal_bytes(std::span<std::uint8_t>(out).subspan(packet_start), pn_offset - packet_start, pn_len, pn, protector,
             path_id);
}

void DeferredSeal::apply(std::span<std::uint8_t> buffer) {
  // Here pn_offset is already relative to `start`, and `end` includes the tag's room, so nothing
  // is resized or rebased.
  seal_bytes(buffer.subspan(start, end - start), pn_offset, pn_len, pn, sealer, path_id);
}

void DeferredSeal::apply_as_owner(std::span<std::uint8_t> buffer) {
  OwnerLane own{sealer};
  seal_bytes(buffer.subspan(start, end - start), pn_offset, pn_len, pn, own, path_id);
}

}  // namespace platform::quic
