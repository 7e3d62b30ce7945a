#pragma once
// A hash sequence: a blob whose bytes are 32-byte hashes end to end, with no header or count. The
// bytes are shared with whoever produced them; building a view or iterating copies nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_blobs/format/hash.h"
#include "platform/error/error.h"

namespace corvane_blobs::format {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class HashSeqIter;

class HashSeq {
 public:
  // The bytes as a hash sequence, or the error "invalid hash sequence" (and the buffer released) when
  // their length is not a multiple of 32. Empty bytes are a valid, empty sequence.
  static platform::error::Result<HashSeq> try_from_bytes(SharedBytes bytes);

  std::size_t size() const { return len_ / Hash::kLength; }
  bool empty() const { return len_ == 0; }
  std::optional<Hash> get(std::size_t i) const;
  HashSeqIter iter() const;

 private:
  HashSeq(SharedBytes b) : bytes_(std::move(b)), len_(bytes_ ? bytes_->size() : 0) {}
  friend class HashSeqIter;
  SharedBytes bytes_;
  std::size_t len_;
};

// Holds the part of the sequence not yet returned; shares the sequence's bytes.
class HashSeqIter {
 public:
  std::optional<Hash> next();
  // Skips n hashes and returns the one after them; none when the sequence ends first.
  std::optional<Hash> nth(std::size_t n);

 private:
  friend class HashSeq;
  HashSeqIter(SharedBytes b, std::size_t pos, std::size_t end) : bytes_(std::move(b)), pos_(pos), end_(end) {}
  SharedBytes bytes_;
  std::size_t pos_;
  std::size_t end_;
};

}  // namespace corvane_blobs::format
