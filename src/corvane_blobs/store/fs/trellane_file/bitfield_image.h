#pragma once
// The ".bitfield" file of a partial blob: bytes 0-31 the BLAKE3 hash of the rest, then a LEB128 count
// and that many LEB128 numbers [size, boundary0, boundary1, ...] (boundaries in 1024-byte chunks,
// strictly increasing). An empty file marks the bitfield stale.

#include <cstdint>
#include <span>
#include <vector>

#include "corvane_blobs/store/requests/bitfield.h"
#include "corvane_blobs/store/fs/file_system.h"

namespace corvane_blobs::store::fs::trellane_file {

std::vector<std::uint8_t> encode_bitfield_image(const api::blobs::Bitfield& bitfield);

// Refusals: empty "File marked dirty", under 32 bytes "File too short", checksum "Hash mismatch" (kind
// invalid data); a zero count, a malformed number or boundaries not strictly increasing (kind other).
// Bytes after the last number are ignored.
IoResult<api::blobs::Bitfield> decode_bitfield_image(std::span<const std::uint8_t> image);

}  // namespace corvane_blobs::store::fs::trellane_file
