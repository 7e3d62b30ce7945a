#include "platform/quic/packet_protection.h"

#include "platform/error/assert.h"

namespace platform::quic {

std::optional<UnprotectedHeader> remove_header_protection(std::span<std::uint8_t> packet, const PacketHeader& header,
                                                          crypto::PacketProtector& protector) {
  if (header.pn_offset + kMinProtectedAfterPn > packet.size()) return std::nullopt;
  std::span<const std::uint8_t, crypto::kSampleSize> sample(packet.data() + header.pn_offset + kSampleOffset,
                                                            crypto::kSampleSize);
  const crypto::HeaderMask mask = protector.header_mask(sample);
  const bool is_long = packet[0] & 0x80;
  const std::uint8_t first = static_cast<std::uint8_t>(packet[0] ^ (mask[0] & (is_long ? 0x0f : 0x1f)));
  packet[0] = first;
  UnprotectedHeader u{};
  u.first_byte = first;
  u.pn_length = (first & 0x03) + 1;
  u.truncated_pn = 0;
  for (std::size_t i = 0; i < u.pn_length; ++i) {
    packet[header.pn_offset + i] ^= mask[1 + i];
    u.truncated_pn = (u.truncated_pn << 8) | packet[header.pn_offset + i];
  }
  u.key_phase = !is_long && (first & 0x04);
  u.reserved_bits_set = is_long ? (first & 0x0c) != 0 : (first & 0x18) != 0;
  return u;
}

std::optional<std::span<std::uint8_t>> open_payload(std::span<std::uint8_t> packet, const PacketHeader& header,
                                                    const UnprotectedHeader& unprotected, std::uint64_t pn,
                                                    crypto::PacketProtector& protector, std::uint32_t path_id) {
  const std::size_t header_len = header.pn_offset + unprotected.pn_length;
  if (header_len + crypto::kTagSize > packet.size()) return std::nullopt;
  std::size_t plain = 0;
  if (!protector.open(pn, packet.first(header_len), packet.subspan(header_len), plain, path_id)) return std::nullopt;
  return packet.subspan(header_len, plain);
}

void seal_packet(Bytes& out, std::size_t packet_start, std::size_t pn_offset, std::size_t pn_len, std::uint64_t pn,
                 crypto::PacketProtector& protector, std::uint32_t path_id) {
  const std::size_t header_end = pn_offset + pn_len;
  KESTRUNE_ASSERT(out.size() + crypto::kTagSize >= pn_offset + kMinProtectedAfterPn && header_end <= out.size(),
                  "a sealed packet is long enough to sample");
  const std::size_t payload_end = out.size();
  out.resize(payload_end + crypto::kTagSize);
  std::span<std::uint8_t> all(out);
  const auto header = all.subspan(packet_start, header_end - packet_start);
  const auto payload = all.subspan(header_end, payload_end - header_end);
  const std::span<std::uint8_t, crypto::kTagSize> tag(all.data() + payload_end, crypto::kTagSize);
  protector.seal(pn, header, payload, tag, path_id);
  std::span<const std::uint8_t, crypto::kSampleSize> sample(out.data() + pn_offset + kSampleOffset,
                                                            crypto::kSampleSize);
  const crypto::HeaderMask mask = protector.header_mask(sample);
  const bool is_long = out[packet_start] & 0x80;
  out[packet_start] ^= mask[0] & (is_long ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < pn_len; ++i) out[pn_offset + i] ^= mask[1 + i];
}

}  // namespace platform::quic
