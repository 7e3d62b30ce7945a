#pragma once
// Saved allocator state: the keys of the "allocator_state" system table and the narrow interface
// through which the page manager reads and writes that table. The table itself is a B-tree of the
// system catalogue; the page manager sees only this interface.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mosk/error.h"

namespace mosk::tree_store::page_store {

// 5 stored bytes: a tag, then for tag 3 (one region's allocator) the region number u32 little-endian;
// tag 4 (the region tracker) and tag 5 (the transaction id the state belongs to) carry four zero bytes.
// Tags 0..2 are entries of an older layout and compare equal to each other.
struct AllocatorStateKey {
  enum class Kind : std::uint8_t { Legacy = 0, Region = 3, RegionTracker = 4, TransactionId = 5 };
  Kind kind = Kind::Legacy;
  std::uint32_t region = 0;

  static AllocatorStateKey for_region(std::uint32_t r) { return {Kind::Region, r}; }
  static AllocatorStateKey region_tracker() { return {Kind::RegionTracker, 0}; }
  static AllocatorStateKey transaction_id() { return {Kind::TransactionId, 0}; }

  static constexpr std::size_t kStoredLen = 5;
  std::array<std::uint8_t, kStoredLen> to_bytes() const;
  // None for a damaged key: empty, a tag above 5, or a tag-3 key that is not 5 bytes long.
  static std::optional<AllocatorStateKey> from_bytes(std::span<const std::uint8_t> bytes);
  // Order of two stored keys; none when either is damaged.
  static std::optional<std::strong_ordering> compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

  friend bool operator==(const AllocatorStateKey&, const AllocatorStateKey&) = default;
};

// The "allocator_state" table of the open write transaction, as the page manager uses it.
class AllocatorStateTable {
 public:
  virtual ~AllocatorStateTable() = default;
  virtual Result<std::optional<std::vector<std::uint8_t>>, StorageError> get(const AllocatorStateKey& key) = 0;
  // Inserts or replaces copy-on-write; may allocate and free pages through the page manager.
  virtual Result<void, StorageError> insert(const AllocatorStateKey& key, std::span<const std::uint8_t> value) = 0;
  // Overwrites the value of a present key whose stored value is at least as long, inside its leaf
  // page, without allocating or freeing. The value keeps its stored length; bytes past `value` are
  // left as they were.
  virtual Result<void, StorageError> insert_inplace(const AllocatorStateKey& key,
                                                    std::span<const std::uint8_t> value) = 0;
  // Deletes every entry, greatest key first.
  virtual Result<void, StorageError> clear() = 0;
};

}  // namespace mosk::tree_store::page_store
