#pragma once
// The narrow file interface under the engine. Every byte the engine reads or writes goes through one
// of these, so tests can run the engine on memory and on files that fail or lose unsynced writes.
//
// The engine owns exactly one backend per open database and calls it from several threads: reads may
// run concurrently with each other; writes, length changes and syncs come from the single writer.
// Implementations must allow concurrent `read` calls.

#include <cstdint>
#include <span>
#include <string>

#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace mosk {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  virtual std::string debug() const = 0;
  // Current length of the file in bytes.
  virtual platform::error::Result<std::uint64_t, platform::error::IoError> len() const = 0;
  // Fills all of `out` with the bytes at offset..offset+out.size(); a range past the end fails with
  // `UnexpectedEof`.
  virtual platform::error::Result<void, platform::error::IoError> read(std::uint64_t offset,
                                                                       std::span<std::uint8_t> out) const = 0;
  // Truncates or extends; an extension reads back as zero bytes.
  virtual platform::error::Result<void, platform::error::IoError> set_len(std::uint64_t len) = 0;
  // Every completed write is durable when this returns.
  virtual platform::error::Result<void, platform::error::IoError> sync_data() = 0;
  virtual platform::error::Result<void, platform::error::IoError> write(std::uint64_t offset,
                                                                        std::span<const std::uint8_t> data) = 0;
  // Writes `parts` one after another from `offset`: the same bytes as one `write` per part, in order
  // (a backend may hand them to the system as one request).
  virtual platform::error::Result<void, platform::error::IoError> write_gathered(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
    for (const auto& part : parts) {
      if (auto r = write(offset, part); !r) return r;
      offset += part.size();
    }
    return {};
  }
  // Releases the file lock; the engine makes no further call afterwards.
  virtual platform::error::Result<void, platform::error::IoError> close() = 0;
};

}  // namespace mosk
