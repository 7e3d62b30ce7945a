#pragma once
// An in-memory database file. The bytes and call counts live in a shared `MemoryFile`, so a test can
// inspect them after the engine took ownership of the backend, and reopen the same "file".

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mosk/storage_backend.h"

namespace support::mosk {

struct MemoryFile {
  mutable std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  mutable std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t syncs = 0;
  std::uint64_t set_lens = 0;
  std::uint64_t closes = 0;

  std::uint64_t read_count() const {
    std::lock_guard l(mutex);
    return reads;
  }
  std::uint64_t write_count() const {
    std::lock_guard l(mutex);
    return writes;
  }
  std::vector<std::uint8_t> snapshot() const {
    std::lock_guard l(mutex);
    return bytes;
  }
};

class MemoryBackend final : public ::mosk::StorageBackend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>()) : file_(std::move(file)) {}
  const std::shared_ptr<MemoryFile>& file() const { return file_; }

  std::string debug() const override { return "MemoryBackend"; }
  platform::error::Result<std::uint64_t, platform::error::IoError> len() const override;
  platform::error::Result<void, platform::error::IoError> read(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) const override;
  platform::error::Result<void, platform::error::IoError> set_len(std::uint64_t len) override;
  platform::error::Result<void, platform::error::IoError> sync_data() override;
  platform::error::Result<void, platform::error::IoError> write(std::uint64_t offset,
                                                                std::span<const std::uint8_t> data) override;
  platform::error::Result<void, platform::error::IoError> close() override;

 private:
  std::shared_ptr<MemoryFile> file_;
};

}  // namespace support::mosk
