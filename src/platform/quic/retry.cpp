/*
 * Builds two complete server replies from nothing but the client's connection ids and the
 * arguments, keeping no state between calls. The Retry is only tagged, while the close is
 * encrypted as an Initial packet.
 */
#include "platform/quic/retry.h"

#include "platform/quic/crypto/initial_protectors.h"
#include "platform/quic/frame.h"
#include "platform/quic/packet_header.h"
#include "platform/quic/packet_protection.h"

namespace platform::quic {

Bytes build_retry(const ConnectionId& original_dcid, const ConnectionId& client_scid, const ConnectionId& retry_scid,
                  ByteSpan token, std::uint8_t random_bits) {
  Bytes packet = build_retry_without_tag(client_scid, retry_scid, token, random_bits);
  // The tag covers the packet as built so far and also the original destination id, which is
  // passed separately, so it has to be computed before anything is appended.
  const crypto::RetryTag tag = crypto::retry_integrity_tag(original_dcid.bytes(), packet);
  packet.insert(packet.end(), tag.begin(), tag.end());
  return packet;
}

Bytes build_initial_close(const ConnectionId& client_dcid, const ConnectionId& client_scid, TransportErrorCode code,
                          std::string_view reason) {
  auto keys = crypto::initial_protectors(client_dcid.bytes(), crypto::Side::Server);
  Bytes out;
  WireWriter w(out);
  const LongHeaderLayout layout = write_long_header(w, PacketType::Initial, kVersion1, client_scid, client_dcid, {}, 0, 1);
  const ByteSpan phrase(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  encode_frame(w, ConnectionCloseFrame{false, static_cast<std::uint64_t>(code), frame_type::kPadding, phrase});
  // Enough payload for the header-protection sample.
  const std::size_t min_end = layout.pn_offset + kMinProtectedAfterPn - crypto::kTagSize;
  // Sealing adds the tag, so its size is taken off the minimum here. The zero bytes read as
  // PADDING frames, and they must be in place before the header is finished and the packet sealed.
  if (out.size() < min_end) out.resize(min_end, 0);
  finish_long_header(out, layout, crypto::kTagSize);
  seal_packet(out, 0, layout.pn_offset, 1, 0, keys.tx);
  return out;
}

}  // namespace platform::quic
