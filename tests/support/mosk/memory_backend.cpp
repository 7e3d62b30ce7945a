#include "support/mosk/memory_backend.h"

#include <algorithm>

namespace support::mosk {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Result;

Result<std::uint64_t, IoError> MemoryBackend::len() const {
  std::lock_guard l(file_->mutex);
  return file_->bytes.size();
}

Result<void, IoError> MemoryBackend::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::lock_guard l(file_->mutex);
  ++file_->reads;
  if (offset > file_->bytes.size() || out.size() > file_->bytes.size() - offset) {
    return platform::error::unexpected(IoError(IoKind::UnexpectedEof, "read past the end of the memory file"));
  }
  std::copy_n(file_->bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

Result<void, IoError> MemoryBackend::set_len(std::uint64_t len) {
  std::lock_guard l(file_->mutex);
  ++file_->set_lens;
  file_->bytes.resize(len, 0);
  return {};
}

Result<void, IoError> MemoryBackend::sync_data() {
  std::lock_guard l(file_->mutex);
  ++file_->syncs;
  return {};
}

Result<void, IoError> MemoryBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::lock_guard l(file_->mutex);
  ++file_->writes;
  if (offset + data.size() > file_->bytes.size()) file_->bytes.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), file_->bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

Result<void, IoError> MemoryBackend::close() {
  std::lock_guard l(file_->mutex);
  ++file_->closes;
  return {};
}

}  // namespace support::mosk
