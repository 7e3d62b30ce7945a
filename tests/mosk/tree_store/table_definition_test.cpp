/*
 * Pins the stored form of a table's definition, the checks made when a table is opened as a given
 * kind, and the texts of table errors. One sample definition feeds the first three tests: it is
 * encoded and compared byte by byte, damaged in single places to see decoding refuse it, and
 * altered in kind or alignment to see the check refuse it. The offsets are a file format, so a
 * changed number here means that stored records no longer read back.
 */
#include "mosk/tree_store/table_definition.h"

#include <gtest/gtest.h>

#include "mosk/little_endian.h"

namespace mosk::tree_store {
namespace {

using V = std::vector<std::uint8_t>;

// `kind` and the alignments keep their defaults, an ordinary table and 1. The checksum has
// different halves, 5 high and 6 low, so the layout test can see which is stored first.
TableDefinition allocator_state_like() {
  TableDefinition d;
  d.table_length = 7;
  d.root = page_store::TreeRoot{{2, 9, 1}, (static_cast<page_store::Checksum>(5) << 64) | 6, 7};
  d.fixed_key_width = 5;
  d.key_type = StoredTypeName{"mosk::AllocatorStateKey", 0};
  d.value_type = StoredTypeName::bytes_type();
  return d;
}

TEST(TableDefinition, ByteLayout) {
  const V b = allocator_state_like().encode();
  // 64 fixed bytes, then the key type name as a classification byte and 23 characters, then the
  // value type name as one byte and 5 characters: 94 in all.
  ASSERT_EQ(b.size(), 64U + 24 + 6);
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(detail::load_le<std::uint64_t>(&b[1]), 7U);
  EXPECT_EQ(b[9], 1);
  EXPECT_EQ(detail::load_le<std::uint64_t>(&b[10]), (page_store::PageNumber{2, 9, 1}).to_le());
  // The checksum's low half comes first, then its high half.
  EXPECT_EQ(detail::load_le<std::uint64_t>(&b[18]), 6U);
  EXPECT_EQ(detail::load_le<std::uint64_t>(&b[26]), 5U);
  EXPECT_EQ(detail::load_le<std::uint64_t>(&b[34]), 7U);
  EXPECT_EQ(b[42], 1);
  EXPECT_EQ(detail::load_le<std::uint32_t>(&b[43]), 5U);
  // The values have no fixed width: the flag is 0 and the width field after it is still present,
  // as zero.
  EXPECT_EQ(b[47], 0);
  EXPECT_EQ(detail::load_le<std::uint32_t>(&b[48]), 0U);
  EXPECT_EQ(detail::load_le<std::uint32_t>(&b[52]), 1U);
  EXPECT_EQ(detail::load_le<std::uint32_t>(&b[56]), 1U);
  // Just the key type name has its length stored; the value type name runs from byte 64 + 24 = 88
  // to the end of the record.
  EXPECT_EQ(detail::load_le<std::uint32_t>(&b[60]), 24U);
  EXPECT_EQ(b[64], 1);
  EXPECT_EQ(std::string(b.begin() + 65, b.begin() + 88), "mosk::AllocatorStateKey");
  EXPECT_EQ(V(b.begin() + 88, b.end()), (V{1, '&', '[', 'u', '8', ']'}));
  EXPECT_EQ(TableDefinition::decode(b), allocator_state_like());
  TableDefinition empty = allocator_state_like();
  empty.root.reset();
  const V e = empty.encode();
  // Without a root, the flag at byte 9 and the 8 + 16 + 8 bytes of page number, checksum and
  // length stay in place as zeros, so later fields do not move.
  for (std::size_t i = 9; i < 42; ++i) EXPECT_EQ(e[i], 0) << i;
  EXPECT_EQ(TableDefinition::decode(e), empty);
}

TEST(TableDefinition, DamagedRecordsAreCorruption) {
  const V good = allocator_state_like().encode();
  std::vector<V> bad;
  for (std::uint8_t kind : {0, 1, 2, 5}) {
    bad.push_back(good);
    bad.back()[0] = kind;
  }
  // One byte less than the fixed part.
  bad.push_back(V(good.begin(), good.begin() + 63));
  bad.push_back(good);
  detail::store_le<std::uint32_t>(&bad.back()[60], 1000);  // key type name past the end
  bad.push_back(good);
  bad.back()[64] = 9;  // classification byte out of range
  bad.push_back(V(good.begin(), good.begin() + 88));  // no value type name at all
  for (const V& b : bad) {
    auto d = TableDefinition::decode(b);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), StorageErrorKind::Corrupted);
  }
}

TEST(TableDefinition, KindAndAlignmentChecks) {
  TableDefinition multimap = allocator_state_like();
  multimap.kind = TableKind::Multimap;
  EXPECT_EQ(multimap.check_kind_and_alignment(TableKind::Table, "tags-0").error().message(),
            "tags-0 is a multimap table");
  EXPECT_EQ(allocator_state_like().check_kind_and_alignment(TableKind::Multimap, "x").error().message(),
            "x is not a multimap table");
  TableDefinition aligned = allocator_state_like();
  aligned.key_alignment = 8;
  EXPECT_EQ(aligned.check_kind_and_alignment(TableKind::Table, "x").error().message(),
            "Current definition of mosk::AllocatorStateKey does not match stored definition (width=Some(5), alignment=8)");
  // The key is checked first, so its alignment goes back to 1 to let the value's mismatch be
  // reported.
  aligned.key_alignment = 1;
  aligned.value_alignment = 2;
  EXPECT_EQ(aligned.check_kind_and_alignment(TableKind::Table, "x").error().message(),
            "Current definition of &[u8] does not match stored definition (width=None, alignment=2)");
  EXPECT_TRUE(allocator_state_like().check_kind_and_alignment(TableKind::Table, "x"));
}

TEST(TableError, Texts) {
  // A wrapped storage error keeps its own text and comes back unchanged from into_storage_error,
  // while a table error turned into a storage error is reported as corruption.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {TableError::type_mismatch("blobs-0", StoredTypeName::make("corvane_blobs::Hash"), StoredTypeName::make("EntryState"))
           .message(),
       "blobs-0 is of type Table<corvane_blobs::Hash, EntryState>"},
      {TableError::does_not_exist("tags-0").message(), "Table 'tags-0' does not exist"},
      {TableError::exists("tags-0").message(), "Table 'tags-0' already exists"},
      {TableError::already_open("tags-0", "store.cpp:12").message(), "Table 'tags-0' already opened at: store.cpp:12"},
      {TableError(StorageError::database_closed()).message(), "Database has been closed"},
      {TableError::exists("a").into_storage_error().message(), "DB corrupted: Internal corruption: Table 'a' already exists"},
      {TableError(StorageError::previous_io()).into_storage_error().message(),
       "Previous I/O error occurred. Please close and re-open the database."},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace mosk::tree_store
