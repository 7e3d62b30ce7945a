/*
 * Converts a bitfield to and from a checksummed byte image. Encoding leaves room for the digest,
 * appends the numbers and fills the digest in last. Decoding checks the digest before it parses
 * any number, so a damaged payload shows up as a hash mismatch and the parse errors are left for
 * images whose digest matches.
 */
#include "corvane_blobs/store/fs/trellane_file/bitfield_image.h"

#include <algorithm>

#include "platform/blake3/blake3.h"

namespace corvane_blobs::store::fs::trellane_file {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

namespace {

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02.
void put_leb128(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Advances `pos` past the bytes it reads, so successive calls walk through the list.
IoResult<std::uint64_t> get_leb128(std::span<const std::uint8_t> b, std::size_t& pos) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= b.size()) return unexpected(IoError(IoKind::Other, "bitfield: number cut short"));
    const std::uint8_t byte = b[pos++];
    // Nine bytes carry 63 bits, so the tenth can add only bit 63. Its value must be 0 or 1, which
    // also rules out a continuation bit.
    if (i == 9 && byte > 1) return unexpected(IoError(IoKind::Other, "bitfield: number overflows 64 bits"));
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return v;
  }
  return unexpected(IoError(IoKind::Other, "bitfield: number overflows 64 bits"));
}

}  // namespace

std::vector<std::uint8_t> encode_bitfield_image(const api::blobs::Bitfield& bitfield) {
  std::vector<std::uint8_t> out(32, 0);
  out.reserve(160);
  const auto& b = bitfield.ranges().boundaries();
  // The count includes the size itself: two boundaries give a count of 3.
  put_leb128(out, 1 + b.size());
  put_leb128(out, bitfield.size());
  for (auto x : b) put_leb128(out, x);
  const auto digest = platform::blake3::hash(std::span(out).subspan(32));
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

IoResult<api::blobs::Bitfield> decode_bitfield_image(std::span<const std::uint8_t> image) {
  if (image.empty()) return unexpected(IoError(IoKind::InvalidData, "File marked dirty"));
  if (image.size() < 32) return unexpected(IoError(IoKind::InvalidData, "File too short"));
  const auto payload = image.subspan(32);
  const auto digest = platform::blake3::hash(payload);
  if (!std::equal(digest.begin(), digest.end(), image.begin())) {
    return unexpected(IoError(IoKind::InvalidData, "Hash mismatch"));
  }
  std::size_t pos = 0;
  auto count = get_leb128(payload, pos);
  if (!count) return unexpected(count.error());
  if (*count == 0) return unexpected(IoError(IoKind::Other, "bitfield: empty number list"));
  // Every number takes at least one byte: a count beyond the payload cannot be satisfied.
  if (*count > payload.size()) return unexpected(IoError(IoKind::Other, "bitfield: number cut short"));
  auto size = get_leb128(payload, pos);
  if (!size) return unexpected(size.error());
  std::vector<std::uint64_t> boundaries;
  // Starts at 1 because the size was the first of the counted numbers; a count of 1 gives no
  // boundaries.
  for (std::uint64_t i = 1; i < *count; ++i) {
    auto x = get_leb128(payload, pos);
    if (!x) return unexpected(x.error());
    boundaries.push_back(*x);
  }
  auto ranges = api::blobs::ChunkRangeSet::from_boundaries(std::move(boundaries));
  if (!ranges) return unexpected(IoError(IoKind::Other, "bitfield: boundaries not strictly increasing"));
  return api::blobs::Bitfield(std::move(*ranges), *size);
}

}  // namespace corvane_blobs::store::fs::trellane_file
