/*
 * Pins the encoded database header byte by byte and checks how damage to it is reported. The tests
 * start mostly from one sample header, encode it, overwrite a few bytes and decode again. Decoding
 * yields a header plus repair flags: a slot with a bad checksum only raises a flag, while bad
 * geometry or an unsupported version in a sealed slot is an error. The flags then feed the choice
 * of primary slot, which may flip the header's slot index or fail.
 */
#include "mosk/tree_store/page_store/header.h"

#include <gtest/gtest.h>

#include "mosk/little_endian.h"

namespace mosk::tree_store::page_store {
namespace {

DatabaseHeader sample() {
  // Slot 1 ends up primary with id 6 while slot 0 keeps id 5, and their roots differ, so swapped
  // slots or roots show up in the comparisons.
  DatabaseHeader h = DatabaseHeader::create(
      DatabaseLayout(RegionLayout(1U << 20, 0, 4096), 2, RegionLayout(300, 0, 4096)), TransactionId{5});
  h.slots[0].user_root = TreeRoot{{1, 77, 2}, (static_cast<Checksum>(0x1122334455667788ULL) << 64) | 0x99AAULL, 42};
  h.slots[1].system_root = TreeRoot{{0, 3, 0}, 9, 1};
  h.slots[1].transaction_id = TransactionId{6};
  h.primary_slot = 1;
  h.recovery_required = true;
  return h;
}

using Bytes = std::array<std::uint8_t, kDbHeaderSize>;

// Rewrites slot `i`'s version byte and, when `reseal`, recomputes its checksum as a sound writer would.
void set_version(Bytes& b, int i, std::uint8_t v, bool reseal) {
  std::uint8_t* slot = b.data() + 64 + 128 * i;
  // The version lies inside the 112 hashed bytes, so it has to be written before the checksum is
  // computed; without the reseal, a changed version leaves the slot torn.
  slot[0] = v;
  if (reseal) store_checksum(xxh3_hash128(std::span<const std::uint8_t>(slot, 112)), slot + 112);
}

TEST(DatabaseHeader, ByteLayout) {
  const Bytes b = encode_file_header(sample(), true);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "mosk");
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 4, b.begin() + 9), (std::vector<std::uint8_t>{0x1A, 0x0A, 0xA9, 0x0D, 0x0A}));
  EXPECT_EQ(b[9], 0b011);  // primary slot 1, recovery required, one-phase
  EXPECT_EQ(detail::load_le<std::uint32_t>(&b[12]), 4096U);
  EXPECT_EQ(detail::load_le<std::uint32_t>(&b[16]), 0U);
  EXPECT_EQ(detail::load_le<std::uint32_t>(&b[20]), 1U << 20);
  EXPECT_EQ(detail::load_le<std::uint32_t>(&b[24]), 2U);
  EXPECT_EQ(detail::load_le<std::uint32_t>(&b[28]), 300U);
  const std::uint8_t* s0 = &b[64];
  EXPECT_EQ(s0[0], 3);
  EXPECT_EQ(s0[1], 1);
  EXPECT_EQ(s0[2], 0);
  // A root takes 32 bytes: packed page number, 16 checksum bytes with the low half first, then the
  // length. Starting at 8, the user root ends where the system root begins, at 40.
  EXPECT_EQ(detail::load_le<std::uint64_t>(s0 + 8), (PageNumber{1, 77, 2}).to_le());
  EXPECT_EQ(detail::load_le<std::uint64_t>(s0 + 16), 0x99AAULL);
  EXPECT_EQ(detail::load_le<std::uint64_t>(s0 + 24), 0x1122334455667788ULL);
  EXPECT_EQ(detail::load_le<std::uint64_t>(s0 + 32), 42U);
  EXPECT_EQ(detail::load_le<std::uint64_t>(s0 + 104), 5U);
  for (int i : {3, 4, 5, 6, 7}) EXPECT_EQ(s0[i], 0);
  for (int i = 40; i < 104; ++i) EXPECT_EQ(s0[i], 0) << i;  // absent system root and reserved bytes
  EXPECT_EQ(load_checksum(s0 + 112), xxh3_hash128(std::span<const std::uint8_t>(s0, 112)));
  for (int i = 32; i < 64; ++i) EXPECT_EQ(b[i], 0);
}

TEST(DatabaseHeader, RoundTripsWithAndWithoutMagic) {
  const DatabaseHeader h = sample();
  auto d = decode_file_header(encode_file_header(h, true));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->first, h);
  EXPECT_EQ(d->second, RepairInfo{});
  auto no_magic = decode_file_header(encode_file_header(h, false));
  ASSERT_TRUE(no_magic);
  EXPECT_EQ(no_magic->first, h);
  EXPECT_TRUE(no_magic->second.invalid_magic_number);
  // A page size of zero is an error when the magic is present, as MalformedGeometryIsCorruption
  // shows, but here the decode succeeds and reports the missing magic.
  Bytes zeros{};
  auto z = decode_file_header(zeros);
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->second.invalid_magic_number);
}

TEST(DatabaseHeader, AnyNonzeroPresentByteReadsAsPresent) {
  Bytes b = encode_file_header(sample(), true);
  b[64 + 2] = 2;  // system root of slot 0 "present", its 32 bytes zero
  // Version 3 is already there; the call is made for its reseal, since byte 2 is hashed and the
  // slot would otherwise count as torn.
  set_version(b, 0, 3, true);
  auto d = decode_file_header(b);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->first.slots[0].system_root);
  EXPECT_EQ(encode_file_header(d->first, true)[64 + 2], 1);
}

TEST(DatabaseHeader, VersionBytesOfSoundAndTornSlots) {
  struct Case {
    int slot;
    std::uint8_t version;
    bool reseal;
    std::optional<DatabaseErrorKind> error;
    std::string text;
  };
  const Case cases[] = {
      {1, 2, true, DatabaseErrorKind::UpgradeRequired, ""},
      {0, 1, true, DatabaseErrorKind::UpgradeRequired, ""},
      {0, 7, true, DatabaseErrorKind::Storage, "DB corrupted: Expected file format version <= 3, found 7"},
      // A torn slot's version byte is noise: the slot is merely damaged and the decode goes on.
      {1, 2, false, std::nullopt, ""},
      {0, 7, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Bytes b = encode_file_header(sample(), true);
    set_version(b, c.slot, c.version, c.reseal);
    auto d = decode_file_header(b);
    if (c.error) {
      ASSERT_FALSE(d) << int(c.version);
      EXPECT_EQ(d.error().kind(), *c.error);
      if (*c.error == DatabaseErrorKind::UpgradeRequired) {
        EXPECT_EQ(d.error().version(), c.version);
      }
      if (!c.text.empty()) {
        EXPECT_EQ(d.error().message(), c.text);
      }
    } else {
      ASSERT_TRUE(d) << d.error().message();
      const bool slot_is_primary = c.slot == d->first.primary_slot;
      EXPECT_EQ(d->second.primary_corrupted, slot_is_primary);
      EXPECT_EQ(d->second.secondary_corrupted, !slot_is_primary);
    }
  }
}

TEST(DatabaseHeader, MalformedGeometryIsCorruption) {
  struct Case {
    std::size_t offset;
    std::uint32_t value;
  };
  // Offset 12 holds the page size, 20 the pages per full region, 24 the number of full regions and
  // 28 the trailing pages. 4095 is not a power of two, and 1U << 20 full regions plus the trailing
  // one no longer fit a 20-bit region number.
  for (const Case& c : {Case{12, 0}, Case{12, 4095}, Case{12, 256}, Case{20, 0}, Case{20, (1U << 20) + 1},
                        Case{28, (1U << 20) + 1}, Case{24, 1U << 20}}) {
    Bytes b = encode_file_header(sample(), true);
    // The geometry lies outside the hashed slots, so the changed value needs no reseal.
    detail::store_le<std::uint32_t>(&b[c.offset], c.value);
    auto d = decode_file_header(b);
    ASSERT_FALSE(d) << c.offset << "=" << c.value;
    ASSERT_NE(d.error().storage(), nullptr);
    EXPECT_EQ(d.error().storage()->kind(), StorageErrorKind::Corrupted);
  }
  Bytes too_large = encode_file_header(sample(), true);
  // Pages of 2^31 bytes, 2^20 to a region, make 2^51 bytes a region; nearly 2^20 such regions come
  // to about 2^71 bytes, more than 64 bits can hold.
  detail::store_le<std::uint32_t>(&too_large[12], 1U << 31);
  detail::store_le<std::uint32_t>(&too_large[24], (1U << 20) - 1);
  EXPECT_FALSE(decode_file_header(too_large));
  Bytes no_regions = encode_file_header(sample(), true);
  detail::store_le<std::uint32_t>(&no_regions[24], 0);
  detail::store_le<std::uint32_t>(&no_regions[28], 0);
  EXPECT_FALSE(decode_file_header(no_regions));
}

TEST(DatabaseHeader, PrimarySlotChoice) {
  struct Case {
    bool two_phase;
    bool primary_corrupted;
    bool secondary_corrupted;
    std::uint64_t primary_id;
    std::uint64_t secondary_id;
    std::optional<bool> kept;  // none: fails
    std::string error;
  };
  // With one-phase commit a sound slot beats a damaged one, whatever its id; between two sound
  // slots the higher id wins and a tie keeps the primary. With two-phase commit a sound primary is
  // kept even against a higher id, and a damaged one fails even when the secondary is sound.
  const Case cases[] = {
      {false, false, false, 5, 5, true, ""},
      {false, false, false, 5, 6, false, ""},
      {false, false, false, 6, 5, true, ""},
      {false, false, true, 5, 9, true, ""},
      {false, true, false, 9, 5, false, ""},
      {false, true, true, 5, 5, std::nullopt, "DB corrupted: Both commit slots are corrupted"},
      {true, false, false, 5, 9, true, ""},
      {true, true, false, 5, 9, std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {true, true, true, 5, 9, std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const Case& c : cases) {
    DatabaseHeader h = sample();
    h.two_phase_commit = c.two_phase;
    h.primary().transaction_id = TransactionId{c.primary_id};
    h.secondary().transaction_id = TransactionId{c.secondary_id};
    const std::uint8_t before = h.primary_slot;
    auto r = pick_primary_slot(h, RepairInfo{false, c.primary_corrupted, c.secondary_corrupted});
    if (!c.kept) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *c.kept);
    // A result of true means the primary was kept; false means the index was flipped, here from 1
    // to 0.
    EXPECT_EQ(h.primary_slot, *c.kept ? before : before ^ 1);
  }
}

TEST(DatabaseHeader, TornSecondaryCannotBecomeSoundThroughAHeaderRewrite) {
  DatabaseHeader h = sample();
  Bytes b = encode_file_header(h, true);
  // Tear the secondary slot (slot 0): a huge transaction id and a broken checksum.
  detail::store_le<std::uint64_t>(&b[64 + 104], 999999);
  auto d = decode_file_header(b);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->second.secondary_corrupted);
  // Decoding and choosing must together leave nothing of the 999999 that could win later. If it
  // survived the rewrite, slot 0 would get a valid checksum and an id above 6, and the second
  // choice would switch to it.
  DatabaseHeader decoded = d->first;
  ASSERT_TRUE(pick_primary_slot(decoded, d->second));
  // Rewriting the header re-seals both slots; the next choice must still land on the sound one.
  auto again = decode_file_header(encode_file_header(decoded, true));
  ASSERT_TRUE(again);
  DatabaseHeader next = again->first;
  ASSERT_EQ(pick_primary_slot(next, again->second), true);
  EXPECT_EQ(next.primary().transaction_id, TransactionId{6});
}

}  // namespace
}  // namespace mosk::tree_store::page_store
