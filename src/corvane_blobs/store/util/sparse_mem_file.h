#pragma once
// A growable in-memory file that remembers which byte ranges were written.

#include <cstdint>
#include <span>
#include <vector>

#include "trellane/chunk_range_set.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::store::util {

class SparseMemFile {
 public:
  // Grows the buffer with zeros up to offset + data.size(), copies, records the range. An end that does
  // not fit in 64 bits (or in memory) fails with kind invalid input and changes nothing.
  platform::error::Result<void, platform::error::IoError> write_at(std::uint64_t offset,
                                                                   std::span<const std::uint8_t> data);

  const std::vector<std::uint8_t>& bytes() const noexcept { return data_; }
  std::vector<std::uint8_t> take_bytes() noexcept { return std::move(data_); }
  // Written byte ranges; a lone last boundary runs to the end of the buffer.
  const trellane::ChunkRangeSet& written() const noexcept { return written_; }

 private:
  std::vector<std::uint8_t> data_;
  trellane::ChunkRangeSet written_;
};

}  // namespace corvane_blobs::store::util
