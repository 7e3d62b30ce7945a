#pragma once
// A memory file that loses power. It remembers every write and length change since the last sync;
// at the cut it builds what the disk could hold afterwards: the synced bytes with a random subset of
// those operations applied in order, each write optionally torn into 512-byte sectors that survive
// independently. From the cut on every call fails, as a dead machine's would.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "mosk/storage_backend.h"

namespace support::mosk {

struct PowerCutFile {
  mutable std::mutex mutex;
  std::vector<std::uint8_t> synced;
  std::vector<std::uint8_t> current;
  struct Op {
    bool is_write;
    std::uint64_t offset;  // write offset, or the new length
    std::vector<std::uint8_t> data;
  };
  std::vector<Op> pending;
  std::uint64_t operations = 0;  // writes, length changes and syncs seen so far
  std::optional<std::uint64_t> cut_at;  // the operation that meets the cut (and fails)
  bool tear = false;
  std::uint64_t seed = 0;
  std::optional<std::vector<std::uint8_t>> after_cut;  // the disk's contents once the cut happened

  // Arms a cut at the n-th mutating operation from now.
  void cut_after(std::uint64_t n, std::uint64_t cut_seed, bool tear_writes) {
    std::lock_guard l(mutex);
    cut_at = operations + n;
    seed = cut_seed;
    tear = tear_writes;
  }
};

class PowerCutBackend final : public ::mosk::StorageBackend {
 public:
  explicit PowerCutBackend(std::shared_ptr<PowerCutFile> file) : file_(std::move(file)) {}

  std::string debug() const override { return "PowerCutBackend"; }
  platform::error::Result<std::uint64_t, platform::error::IoError> len() const override;
  platform::error::Result<void, platform::error::IoError> read(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) const override;
  platform::error::Result<void, platform::error::IoError> set_len(std::uint64_t len) override;
  platform::error::Result<void, platform::error::IoError> sync_data() override;
  platform::error::Result<void, platform::error::IoError> write(std::uint64_t offset,
                                                                std::span<const std::uint8_t> data) override;
  platform::error::Result<void, platform::error::IoError> close() override;

 private:
  // Counts a mutating operation; true when the power is (now) off. Caller holds the mutex.
  bool power_off();
  std::shared_ptr<PowerCutFile> file_;
};

}  // namespace support::mosk
