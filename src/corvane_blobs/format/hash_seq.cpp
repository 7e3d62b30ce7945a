/*
 * Checks once that a blob divides into whole 32-byte hashes, then copies single hashes out of the
 * shared bytes, by index or through an iterator whose position is a byte offset.
 */
#include "corvane_blobs/format/hash_seq.h"

#include <cstring>

#include "platform/error/assert.h"

namespace corvane_blobs::format {

platform::error::Result<HashSeq> HashSeq::try_from_bytes(SharedBytes bytes) {
  // A null pointer passes and becomes an empty sequence.
  if (bytes && bytes->size() % Hash::kLength != 0) {
    bytes.reset();
    return platform::error::unexpected(platform::error::Error("invalid hash sequence"));
  }
  return HashSeq(std::move(bytes));
}

std::optional<Hash> HashSeq::get(std::size_t i) const {
  if (i >= size()) return std::nullopt;
  std::array<std::uint8_t, 32> h;
  std::memcpy(h.data(), bytes_->data() + Hash::kLength * i, Hash::kLength);
  return Hash(h);
}

HashSeqIter HashSeq::iter() const { return HashSeqIter(bytes_, 0, len_); }

std::optional<Hash> HashSeqIter::next() {
  if (pos_ == end_) return std::nullopt;
  KESTRUNE_ASSERT(end_ - pos_ >= Hash::kLength, "a hash sequence holds whole hashes");
  std::array<std::uint8_t, 32> h;
  std::memcpy(h.data(), bytes_->data() + pos_, Hash::kLength);
  pos_ += Hash::kLength;
  return Hash(h);
}

std::optional<Hash> HashSeqIter::nth(std::size_t n) {
  const std::size_t left = (end_ - pos_) / Hash::kLength;
  // From the start of 3 hashes, `nth(1)` moves to byte 32 and returns the second one, while
  // `nth(3)` exhausts the iterator, so later calls return none.
  if (n >= left) {
    pos_ = end_;
    return std::nullopt;
  }
  pos_ += n * Hash::kLength;
  return next();
}

}  // namespace corvane_blobs::format
