/*
 * Converts the fixed 320-byte file header to and from `DatabaseHeader`, checks the geometry read
 * from it, and chooses which commit slot to trust. Decoding only reports a wrong magic or a slot
 * whose checksum fails; `pick_primary_slot` then turns those flags into a choice or an error.
 * Encoding recomputes both slot checksums, so damage found while decoding must be settled before
 * the header is written again. The region fields become a `DatabaseLayout` through `layout` and
 * come back through `set_layout`.
 */
#include "mosk/tree_store/page_store/header.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "mosk/little_endian.h"
#include "platform/error/assert.h"

namespace mosk::tree_store::page_store {

using detail::load_le;
using detail::store_le;

namespace {

constexpr std::uint32_t kMaxPagesPerRegion = 1U << 20;
constexpr std::uint32_t kMaxRegions = 1U << 20;

// A root takes 32 bytes from `at`: page number, 16-byte checksum, length. Its presence flag sits
// apart at `present_at`, and any nonzero flag counts as present.
std::optional<TreeRoot> decode_root(const std::uint8_t* slot, std::size_t present_at, std::size_t at) {
  if (slot[present_at] == 0) return std::nullopt;
  TreeRoot r;
  r.page_number = PageNumber::from_le(load_le<std::uint64_t>(slot + at));
  r.checksum = load_checksum(slot + at + 8);
  r.length = load_le<std::uint64_t>(slot + at + 24);
  return r;
}

// An absent root writes nothing, so the caller must pass a zeroed slot for the flag to read back
// as absent.
void encode_root(std::uint8_t* slot, std::size_t present_at, std::size_t at, const std::optional<TreeRoot>& r) {
  if (!r) return;
  slot[present_at] = 1;
  store_le<std::uint64_t>(slot + at, r->page_number.to_le());
  store_checksum(r->checksum, slot + at + 8);
  store_le<std::uint64_t>(slot + at + 24, r->length);
}

}  // namespace

DatabaseHeader DatabaseHeader::create(const DatabaseLayout& layout, TransactionId transaction_id) {
  DatabaseHeader h;
  // Both slots get the same id, and since `pick_primary_slot` swaps only for a strictly greater
  // one, slot 0 stays primary while both are sound.
  h.slots[0].transaction_id = transaction_id;
  h.slots[1].transaction_id = transaction_id;
  h.page_size = layout.full_region_layout().page_size();
  h.region_header_pages = layout.full_region_layout().header_pages();
  h.region_max_data_pages = layout.full_region_layout().num_pages();
  h.num_full_regions = layout.num_full_regions();
  h.trailing_region_data_pages = layout.trailing_region_layout() ? layout.trailing_region_layout()->num_pages() : 0;
  return h;
}

DatabaseLayout DatabaseHeader::layout() const {
  const RegionLayout full(region_max_data_pages, region_header_pages, page_size);
  std::optional<RegionLayout> trailing;
  // Zero pages stands for "no trailing region", because `RegionLayout` asserts at least one data
  // page.
  if (trailing_region_data_pages > 0) trailing.emplace(trailing_region_data_pages, region_header_pages, page_size);
  return DatabaseLayout(full, num_full_regions, trailing);
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  // Only the region count and the trailing size may change here. Another page size or region size
  // would move the offsets of pages already in the file.
  KESTRUNE_ASSERT(layout.full_region_layout() == RegionLayout(region_max_data_pages, region_header_pages, page_size),
                  "a recalculated layout keeps the header's full region");
  if (const auto& t = layout.trailing_region_layout()) {
    KESTRUNE_ASSERT(t->header_pages() == region_header_pages && t->page_size() == page_size,
                    "the trailing region shares the header's region geometry");
    trailing_region_data_pages = t->num_pages();
  } else {
    trailing_region_data_pages = 0;
  }
  num_full_regions = layout.num_full_regions();
}

Result<void, StorageError> DatabaseHeader::check_geometry() const {
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 768 & 767 is
  // 512 and is refused. The lower bound also catches 0, which would pass the bit test.
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) {
    return unexpected(StorageError::corrupted(fmt::format("Invalid page size {} in the file header", page_size)));
  }
  if (region_max_data_pages == 0 || region_max_data_pages > kMaxPagesPerRegion) {
    return unexpected(StorageError::corrupted(
        fmt::format("Invalid region size of {} pages in the file header", region_max_data_pages)));
  }
  // Equality is allowed: `DatabaseLayout::calculate` yields a trailing region of full size when
  // the request exactly fills one region.
  if (trailing_region_data_pages > region_max_data_pages) {
    return unexpected(StorageError::corrupted(fmt::format(
        "Trailing region of {} pages exceeds the region size of {} pages", trailing_region_data_pages,
        region_max_data_pages)));
  }
  // The comparison adds 1 when a trailing region exists, and the sum is 64-bit so that it cannot
  // wrap.
  const std::uint64_t regions = static_cast<std::uint64_t>(num_full_regions) + (trailing_region_data_pages > 0);
  if (regions == 0 || regions > kMaxRegions) {
    return unexpected(StorageError::corrupted(fmt::format("Invalid region count {} in the file header", regions)));
  }
  // Every offset the layout yields must fit in a signed 64-bit file offset.
  const unsigned __int128 region_bytes =
      (static_cast<unsigned __int128>(region_header_pages) + region_max_data_pages) * page_size;
  // The extra region covers the header page in front of the regions, which is never larger than
  // one region. The product is taken in 128 bits, since 32-bit fields multiplied together could
  // overflow 64.
  if (region_bytes * (regions + 1) >= (static_cast<unsigned __int128>(1) << 63)) {
    return unexpected(StorageError::corrupted("File header describes a file too large to address"));
  }
  return {};
}

Result<std::pair<CommitSlot, bool>, DatabaseError> decode_commit_slot(
    std::span<const std::uint8_t, kCommitSlotSize> bytes) {
  const std::uint8_t* p = bytes.data();
  // The checksum in bytes 112..128 covers everything before it, including the version byte and the
  // unused gaps.
  const bool corrupted = load_checksum(p + 112) != xxh3_hash128(bytes.first(112));
  const std::uint8_t version = p[0];
  // Only a slot whose checksum holds can speak for the file's format: a torn slot's version byte is
  // noise, and the choice of primary slot decides what happens to it.
  if (!corrupted) {
    if (version == 1 || version == 2) return unexpected(DatabaseError::upgrade_required(version));
    if (version != kFileFormatVersion) {
      return unexpected(DatabaseError(StorageError::corrupted(
          fmt::format("Expected file format version <= {}, found {}", kFileFormatVersion, version))));
    }
  }
  CommitSlot slot;
  slot.user_root = decode_root(p, 1, 8);
  slot.system_root = decode_root(p, 2, 40);
  slot.transaction_id = TransactionId{load_le<std::uint64_t>(p + 104)};
  // The stored version is not copied, so a damaged slot also carries the current one and passes
  // the assertion in `encode_commit_slot`.
  slot.version = kFileFormatVersion;
  return std::pair{slot, corrupted};
}

std::array<std::uint8_t, kCommitSlotSize> encode_commit_slot(const CommitSlot& slot) {
  KESTRUNE_ASSERT(slot.version == kFileFormatVersion, "only the current slot version is written");
  std::array<std::uint8_t, kCommitSlotSize> out{};
  out[0] = kFileFormatVersion;
  encode_root(out.data(), 1, 8, slot.user_root);
  encode_root(out.data(), 2, 40, slot.system_root);
  store_le<std::uint64_t>(out.data() + 104, slot.transaction_id.value);
  // Must come last, as it hashes the 112 bytes filled in above.
  store_checksum(xxh3_hash128(std::span<const std::uint8_t>(out.data(), 112)), out.data() + 112);
  return out;
}

Result<std::pair<DatabaseHeader, RepairInfo>, DatabaseError> decode_file_header(
    std::span<const std::uint8_t, kDbHeaderSize> bytes) {
  const std::uint8_t* p = bytes.data();
  RepairInfo info;
  info.invalid_magic_number = !std::equal(kMagicNumber.begin(), kMagicNumber.end(), p);
  DatabaseHeader h;
  // Byte 9 packs three flags: bit 0 the primary slot, bit 1 recovery required, bit 2 two-phase
  // commit. A value of 3 means slot 1 is primary and recovery is required.
  h.primary_slot = p[9] & 1;
  h.recovery_required = (p[9] & 2) != 0;
  h.two_phase_commit = (p[9] & 4) != 0;
  h.page_size = load_le<std::uint32_t>(p + 12);
  h.region_header_pages = load_le<std::uint32_t>(p + 16);
  h.region_max_data_pages = load_le<std::uint32_t>(p + 20);
  h.num_full_regions = load_le<std::uint32_t>(p + 24);
  h.trailing_region_data_pages = load_le<std::uint32_t>(p + 28);
  bool corrupted[2];
  for (int i = 0; i < 2; ++i) {
    // The slots lie back to back at 64..192 and 192..320. An unsupported version in a sound slot
    // ends the decode here, even if the magic is wrong or the other slot is usable.
    auto slot = decode_commit_slot(bytes.subspan(64 + 128 * i).first<kCommitSlotSize>());
    if (!slot) return unexpected(std::move(slot.error()));
    h.slots[i] = slot->first;
    corrupted[i] = slot->second;
  }
  // The flags are recorded by role, not by index, and describe the roles as stored. They go stale
  // once the primary is swapped.
  info.primary_corrupted = corrupted[h.primary_slot];
  info.secondary_corrupted = corrupted[h.primary_slot ^ 1];
  // With a wrong magic the geometry stays unchecked, so `layout()` must not be called on such a
  // header.
  if (!info.invalid_magic_number) {
    if (auto ok = h.check_geometry(); !ok) return unexpected(DatabaseError(std::move(ok.error())));
  }
  return std::pair{h, info};
}

std::array<std::uint8_t, kDbHeaderSize> encode_file_header(const DatabaseHeader& h, bool include_magic) {
  std::array<std::uint8_t, kDbHeaderSize> out{};
  // Without the magic these bytes stay zero, and a later decode reports `invalid_magic_number`.
  if (include_magic) std::copy(kMagicNumber.begin(), kMagicNumber.end(), out.begin());
  // `primary_slot` must be 0 or 1, or it would spill into the recovery bit.
  out[9] = static_cast<std::uint8_t>(h.primary_slot | (h.recovery_required << 1) | (h.two_phase_commit << 2));
  store_le<std::uint32_t>(out.data() + 12, h.page_size);
  store_le<std::uint32_t>(out.data() + 16, h.region_header_pages);
  store_le<std::uint32_t>(out.data() + 20, h.region_max_data_pages);
  store_le<std::uint32_t>(out.data() + 24, h.num_full_regions);
  store_le<std::uint32_t>(out.data() + 28, h.trailing_region_data_pages);
  for (int i = 0; i < 2; ++i) {
    const auto slot = encode_commit_slot(h.slots[i]);
    std::copy(slot.begin(), slot.end(), out.begin() + 64 + 128 * i);
  }
  return out;
}

Result<bool, StorageError> pick_primary_slot(DatabaseHeader& header, const RepairInfo& info) {
  bool kept = true;
  if (header.two_phase_commit) {
    // Under two-phase commit the primary is the only acceptable slot: a sound secondary is not
    // used in its place, nor does a newer transaction id in it cause a swap.
    if (info.primary_corrupted) {
      return unexpected(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
  } else if (!info.primary_corrupted) {
    // With both slots sound the higher transaction id wins: primary 7 and secondary 8 swap, while
    // equal ids keep the primary.
    if (!info.secondary_corrupted && header.secondary().transaction_id > header.primary().transaction_id) {
      header.swap_primary_slot();
      kept = false;
    }
  } else {
    if (info.secondary_corrupted) return unexpected(StorageError::corrupted("Both commit slots are corrupted"));
    header.swap_primary_slot();
    kept = false;
  }
  // `info` still names the roles from before any swap, so after one the present secondary is the
  // slot described by `primary_corrupted`.
  const bool damaged_secondary = kept ? info.secondary_corrupted : info.primary_corrupted;
  if (damaged_secondary) header.secondary() = header.primary();
  return kept;
}

}  // namespace mosk::tree_store::page_store
