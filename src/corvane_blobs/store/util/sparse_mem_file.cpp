/*
 * Writes go into one contiguous buffer at their offset, and the covered range is recorded beside
 * it, so that gaps filled with zeros can be told from written zeros.
 */
#include "corvane_blobs/store/util/sparse_mem_file.h"

#include <algorithm>
#include <limits>

namespace corvane_blobs::store::util {

platform::error::Result<void, platform::error::IoError> SparseMemFile::write_at(std::uint64_t offset,
                                                                                std::span<const std::uint8_t> data) {
  using platform::error::IoError;
  using platform::error::IoKind;
  // An empty write succeeds at any offset and neither grows the buffer nor records a range.
  if (data.empty()) return {};
  // Compared by subtraction because offset + size could wrap round to a small end and pass the
  // later checks.
  if (offset > std::numeric_limits<std::uint64_t>::max() - data.size()) {
    return platform::error::unexpected(IoError(IoKind::InvalidInput, "sparse write end does not fit in 64 bits"));
  }
  const std::uint64_t end = offset + data.size();
  // Caps the end at 2^40 bytes, as one far offset would allocate the whole gap before it.
  if (end > data_.max_size() || end > (std::uint64_t{1} << 40)) {
    return platform::error::unexpected(IoError(IoKind::InvalidInput, "sparse write reaches past what memory holds"));
  }
  if (data_.size() < end) data_.resize(static_cast<std::size_t>(end));
  std::copy(data.begin(), data.end(), data_.begin() + static_cast<std::ptrdiff_t>(offset));
  written_.add(offset, end);
  return {};
}

}  // namespace corvane_blobs::store::util
