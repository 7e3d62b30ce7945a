#pragma once
// The database file header: magic, geometry, flags and the two commit slots. Byte layout in
// docs/formats/mosk.md.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "mosk/error.h"
#include "mosk/tree_store/page_store/layout.h"
#include "mosk/tree_store/page_store/page_number.h"
#include "mosk/tree_store/page_store/xxh3.h"
#include "mosk/types.h"

namespace mosk::tree_store::page_store {

inline constexpr std::size_t kDbHeaderSize = 320;
inline constexpr std::size_t kCommitSlotSize = 128;
inline constexpr std::array<std::uint8_t, 9> kMagicNumber = {'m', 'o', 's', 'k', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};

struct TreeRoot {
  PageNumber page_number;
  Checksum checksum = 0;
  std::uint64_t length = 0;
  friend bool operator==(const TreeRoot&, const TreeRoot&) = default;
};

struct CommitSlot {
  std::optional<TreeRoot> user_root;
  std::optional<TreeRoot> system_root;
  TransactionId transaction_id;
  std::uint8_t version = kFileFormatVersion;
  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

struct RepairInfo {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
  friend bool operator==(const RepairInfo&, const RepairInfo&) = default;
};

struct DatabaseHeader {
  std::array<CommitSlot, 2> slots;
  std::uint8_t primary_slot = 0;
  std::uint32_t page_size = 0;
  std::uint32_t region_header_pages = 0;
  std::uint32_t region_max_data_pages = 0;
  std::uint32_t num_full_regions = 0;
  std::uint32_t trailing_region_data_pages = 0;
  bool recovery_required = false;
  bool two_phase_commit = false;

  // A header for a new file of `layout`, with `transaction_id` in both slots and no roots.
  static DatabaseHeader create(const DatabaseLayout& layout, TransactionId transaction_id);

  // Requires geometry that passed `check_geometry` (every decoded header with a valid magic has).
  DatabaseLayout layout() const;
  // Stores a layout recalculated from the file length; its full region must be the header's.
  void set_layout(const DatabaseLayout& layout);
  // Corrupted when the stored geometry cannot describe a file this engine can address.
  Result<void, StorageError> check_geometry() const;

  CommitSlot& primary() noexcept { return slots[primary_slot]; }
  const CommitSlot& primary() const noexcept { return slots[primary_slot]; }
  CommitSlot& secondary() noexcept { return slots[primary_slot ^ 1]; }
  const CommitSlot& secondary() const noexcept { return slots[primary_slot ^ 1]; }
  void swap_primary_slot() noexcept { primary_slot ^= 1; }

  friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;
};

// Decodes a commit slot; the flag is true when its checksum does not match. A damaged slot is returned
// with whatever its fields decode to (its version byte is not interpreted). A sound slot of version 1
// or 2 is `UpgradeRequired`; a sound slot of any other version but 3 is `Corrupted`.
Result<std::pair<CommitSlot, bool>, DatabaseError> decode_commit_slot(std::span<const std::uint8_t, kCommitSlotSize> bytes);
std::array<std::uint8_t, kCommitSlotSize> encode_commit_slot(const CommitSlot& slot);

// Decodes the 320 header bytes. A wrong magic does not fail the decode (it is reported); with the
// magic present, geometry that cannot be sound fails with `Corrupted`. Slot errors as above, slot 0's
// first.
Result<std::pair<DatabaseHeader, RepairInfo>, DatabaseError> decode_file_header(std::span<const std::uint8_t, kDbHeaderSize> bytes);
std::array<std::uint8_t, kDbHeaderSize> encode_file_header(const DatabaseHeader& header, bool include_magic);

// Recovery's choice of the trustworthy slot: true when the primary stays, false when the other slot
// was made primary. Errors: `Corrupted` "Primary is corrupted despite 2-phase commit" and "Both commit
// slots are corrupted". A damaged slot left as secondary is replaced by a copy of the primary, so that
// a later header write (which re-checksums both slots) cannot turn its damaged bytes into a slot that
// looks sound.
Result<bool, StorageError> pick_primary_slot(DatabaseHeader& header, const RepairInfo& info);

}  // namespace mosk::tree_store::page_store
