/*
 * Implements a storage backend on a shared byte vector, counting calls by kind except for len.
 * Each operation holds the file's mutex for both the count and the bytes, so a test reading
 * through the locked accessors sees the two in step. Syncing and closing only count.
 */
#include "support/mosk/memory_backend.h"

#include <algorithm>

#include "support/mosk/memory_bytes.h"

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
  // Counted before the bounds check, so a read past the end counts too.
  ++file_->reads;
  return read_bytes(file_->bytes, offset, out);
}

Result<void, IoError> MemoryBackend::set_len(std::uint64_t len) {
  std::lock_guard l(file_->mutex);
  ++file_->set_lens;
  // Shrinking drops the tail; growing fills with zeros.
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
  write_bytes(file_->bytes, offset, data);
  return {};
}

Result<void, IoError> MemoryBackend::close() {
  std::lock_guard l(file_->mutex);
  ++file_->closes;
  return {};
}

}  // namespace support::mosk
