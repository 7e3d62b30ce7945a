#pragma once
// The byte operations every in-memory database file shares: a bounded read and a write that grows
// the file with zeros, as a sparse file would.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace support::mosk {

inline platform::error::Result<void, platform::error::IoError> read_bytes(const std::vector<std::uint8_t>& bytes,
                                                                           std::uint64_t offset,
                                                                           std::span<std::uint8_t> out) {
  if (offset > bytes.size() || out.size() > bytes.size() - offset) {
    return platform::error::unexpected(
        platform::error::IoError(platform::error::IoKind::UnexpectedEof, "read past the end of the memory file"));
  }
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

inline void write_bytes(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (offset + data.size() > bytes.size()) bytes.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace support::mosk
