#pragma once
// `KeyCache`: turns the 32-byte endpoint ids inside received relay frames into validated public keys
// without repeating the curve check for every frame: a least-recently-used map of keys that passed
// validation.
//
// Capacity 0 is the disabled cache: every lookup validates. Copies share one map (a reference-counted
// handle). Only valid keys are stored. One mutex is held over a lookup, the validation of a miss and
// its insert, so lookups are serialized and a key inserted by one is a hit for the next. Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "corvane/key_error.h"
#include "corvane/public_key.h"
#include "platform/error/error.h"

namespace corvane_relay {

class KeyCache {
 public:
  // The capacity a relay connection's cache gets.
  static constexpr std::size_t kConnectionCapacity = 128;

  explicit KeyCache(std::size_t capacity);
  // The disabled cache.
  KeyCache() : KeyCache(0) {}

  // The key of `bytes`: from the map when it is there (it becomes the most recently used), else
  // validated and, when valid, inserted (evicting the least recently used entry of a full cache).
  // Errors are those of PublicKey::try_from_slice: InvalidKeyData for a slice of other than 32 bytes
  // (the map is not touched) and for bytes that are no curve point (nothing is stored).
  platform::error::Result<corvane::PublicKey, corvane::KeyParsingError> key_from_slice(
      std::span<const std::uint8_t> bytes) const;

  std::size_t capacity() const noexcept;
  // Entries held now, and whether `bytes` is among them, without using it (for tests and benchmarks).
  std::size_t len() const;
  bool contains(std::span<const std::uint8_t> bytes) const;

 private:
  struct Map;
  std::shared_ptr<Map> map_;  // null for the disabled cache
};

}  // namespace corvane_relay
