#pragma once
// A memory file that fails on demand and can lose what was not synced.
//
// `fail_at(n)` makes the n-th backend call from now (0 = the next one) fail with an I/O error, and
// only that one. Every write lands in `current`; `sync_data` copies `current` into `durable`, which is
// what a machine crash would leave behind (`crash_image`).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mosk/storage_backend.h"

namespace support::mosk {

struct FaultState {
  mutable std::mutex mutex;
  std::vector<std::uint8_t> current;
  std::vector<std::uint8_t> durable;
  std::uint64_t calls = 0;
  std::optional<std::uint64_t> fail_call;  // absolute call number that fails
  std::uint64_t failures = 0;

  void fail_at(std::uint64_t n) {
    std::lock_guard l(mutex);
    fail_call = calls + n;
  }
  std::uint64_t call_count() const {
    std::lock_guard l(mutex);
    return calls;
  }
  std::vector<std::uint8_t> crash_image() const {
    std::lock_guard l(mutex);
    return durable;
  }
};

class FaultInjectingBackend final : public ::mosk::StorageBackend {
 public:
  explicit FaultInjectingBackend(std::shared_ptr<FaultState> state = std::make_shared<FaultState>())
      : state_(std::move(state)) {}
  const std::shared_ptr<FaultState>& state() const { return state_; }

  std::string debug() const override { return "FaultInjectingBackend"; }
  platform::error::Result<std::uint64_t, platform::error::IoError> len() const override;
  platform::error::Result<void, platform::error::IoError> read(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) const override;
  platform::error::Result<void, platform::error::IoError> set_len(std::uint64_t len) override;
  platform::error::Result<void, platform::error::IoError> sync_data() override;
  platform::error::Result<void, platform::error::IoError> write(std::uint64_t offset,
                                                                std::span<const std::uint8_t> data) override;
  platform::error::Result<void, platform::error::IoError> close() override;

 private:
  // Counts the call; true when it is the one to fail. Caller holds the state mutex.
  bool should_fail() const;
  std::shared_ptr<FaultState> state_;
};

}  // namespace support::mosk
