#pragma once
// Client Initial packets made by hand, for tests and fuzz targets that play a client: the frames
// are the caller's, the protection is the real one (the Initial keys of the destination id), so a
// server opens them as it would a client's. Header-only, so a fuzz target can use it without the
// test support library.

#include <cstddef>
#include <cstdint>

#include "platform/quic/connection_id.h"
#include "platform/quic/crypto/initial_protectors.h"
#include "platform/quic/packet_header.h"
#include "platform/quic/packet_protection.h"
#include "platform/quic/wire.h"

namespace platform::quic::testing {

// One Initial from a client to `dcid` (its first destination id) with source id `scid`, carrying
// `frames` and padded with PADDING to `size` bytes (or left larger when the frames need it).
inline Bytes client_initial(const ConnectionId& dcid, const ConnectionId& scid, ByteSpan frames,
                            std::uint64_t pn = 0, std::size_t size = 1200, ByteSpan token = {}) {
  Bytes out;
  WireWriter w(out);
  const LongHeaderLayout layout = write_long_header(w, PacketType::Initial, kVersion1, dcid, scid, token, pn, 4);
  w.bytes(frames);
  const std::size_t tag = crypto::kTagSize;
  const std::size_t least = layout.pn_offset + kMinProtectedAfterPn;  // room for the header sample
  const std::size_t want = size > least ? size : least;
  if (out.size() + tag < want) out.resize(want - tag, 0);
  finish_long_header(out, layout, tag);
  auto keys = crypto::initial_protectors(dcid.bytes(), crypto::Side::Client);
  seal_packet(out, 0, layout.pn_offset, 4, pn, keys.tx);
  return out;
}

// A CRYPTO frame at `offset` with `data`.
inline Bytes crypto_frame(std::uint64_t offset, ByteSpan data) {
  Bytes out;
  WireWriter w(out);
  w.varint(0x06);
  w.varint(offset);
  w.varint(data.size());
  w.bytes(data);
  return out;
}

}  // namespace platform::quic::testing
