/*
 * Checks how leaf and branch pages are read, by laying out bytes by hand and comparing what the
 * accessors compute from them. Each page is passed to `make`, which may refuse it. The accessor
 * then derives its section starts from the entry count and the key and value widths, and the
 * ranges, lookups and child searches build on those starts. The last tests cover the key orders
 * those searches take as a parameter and the stored form of type names, including input that must
 * be refused.
 */
#include "mosk/tree_store/leaf_accessor.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mosk/little_endian.h"
#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/stored_type_name.h"

namespace mosk::tree_store {
namespace {

using V = std::vector<std::uint8_t>;

// A leaf written by hand: variable-width keys "ab", "c" and values "xyz", "".
V two_pair_leaf() {
  // Filler other than zero makes a read beyond the 26 used bytes show up as wrong data.
  V p(64, 0xEE);
  p[0] = 1;
  detail::store_le<std::uint16_t>(&p[2], 2);
  // Ends are offsets from the start of the page, and an entry starts where the previous one ends.
  // The first key starts after the header and both arrays, at 4 + 2 * 4 + 2 * 4 = 20, and the
  // first value starts at the last key end, 23.
  detail::store_le<std::uint32_t>(&p[4], 22);   // key end 0
  detail::store_le<std::uint32_t>(&p[8], 23);   // key end 1
  detail::store_le<std::uint32_t>(&p[12], 26);  // value end 0
  detail::store_le<std::uint32_t>(&p[16], 26);  // value end 1
  p[20] = 'a';
  p[21] = 'b';
  p[22] = 'c';
  p[23] = 'x';
  p[24] = 'y';
  p[25] = 'z';
  return p;
}

TEST(LeafAccessor, VariableWidthLayout) {
  const V p = two_pair_leaf();
  auto leaf = LeafAccessor::make(p, std::nullopt, std::nullopt);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->num_pairs(), 2U);
  EXPECT_EQ(leaf->key_section_start(), 20U);
  auto r = leaf->entry_ranges(0);
  ASSERT_TRUE(r);
  EXPECT_EQ((std::array<std::size_t, 4>{r->key_start, r->key_end, r->value_start, r->value_end}),
            (std::array<std::size_t, 4>{20, 22, 23, 26}));
  EXPECT_EQ(leaf->entry(1)->second.size(), 0U);
  EXPECT_EQ(leaf->total_length(), 26U);
  EXPECT_EQ(leaf->keys_length(0, 2), 3U);
  EXPECT_EQ(leaf->pairs_length(0, 2), 6U);
  EXPECT_EQ(leaf->keys_length(0, 0), 0U);
  EXPECT_EQ(leaf->pairs_length(0, 0), 0U);
  EXPECT_FALSE(leaf->entry(2));
  const V query = {'a', 'b'};
  EXPECT_EQ(*leaf->position(query, bytewise_order), std::pair(std::size_t{0}, true));
  // "b" falls between "ab" and "c", so the answer is the insertion index 1 with no match.
  const V after = {'b'};
  EXPECT_EQ(*leaf->position(after, bytewise_order), std::pair(std::size_t{1}, false));
}

TEST(LeafAccessor, FixedWidthLayoutHasNoOffsetArrays) {
  V p(128, 0);
  p[0] = 1;
  detail::store_le<std::uint16_t>(&p[2], 3);
  auto leaf = LeafAccessor::make(p, 16, 8);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->entry_ranges(0)->key_start, 4U);
  // Three 16-byte keys follow the 4-byte header, so values start at 4 + 48 = 52 and end at 52 + 24
  // = 76.
  EXPECT_EQ(leaf->entry_ranges(0)->value_start, 52U);
  EXPECT_EQ(leaf->total_length(), 76U);
  // Width 0 keys (a single-entry table): every key is empty, values at 4, 12, ...
  auto unit = LeafAccessor::make(p, 0, 8);
  EXPECT_EQ(unit->entry_ranges(1)->value_start, 12U);
  EXPECT_EQ(unit->key(0)->size(), 0U);
  // All three keys compare equal, and the expected match is the middle one, index 1, not the
  // first.
  EXPECT_EQ(*unit->position({}, unit_order), std::pair(std::size_t{1}, true));
}

// Damaged offsets never lead outside the page: every accessor answers none or `Corrupted`.
TEST(LeafAccessor, DamagedOffsetsStayInsideThePage) {
  const V good = two_pair_leaf();
  std::mt19937 rng(11);
  for (int trial = 0; trial < 2000; ++trial) {
    V p = good;
    // Picks one of bytes 2 to 19, which hold the pair count and the four end offsets. The type
    // byte stays intact, so `make` still has to accept the page.
    const std::size_t at = 2 + rng() % 18;
    p[at] = static_cast<std::uint8_t>(rng());
    // Cuts the page to 16 to 63 bytes, so at the short end even the offset arrays no longer fit.
    p.resize(16 + rng() % 48);
    auto leaf = LeafAccessor::make(p, std::nullopt, std::nullopt);
    ASSERT_TRUE(leaf);
    // Goes one index past the stored count, to cover the out-of-range case as well.
    for (std::size_t i = 0; i < leaf->num_pairs() + 1 && i < 70000; ++i) {
      if (auto e = leaf->entry_ranges(i)) {
        ASSERT_LE(e->key_start, e->key_end);
        ASSERT_LE(e->key_end, e->value_start);
        ASSERT_LE(e->value_start, e->value_end);
        ASSERT_LE(e->value_end, p.size());
      }
    }
    (void)leaf->position(V{'c'}, bytewise_order);
    (void)leaf->pairs_length(0, leaf->num_pairs());
  }
  // Three bytes cannot hold the 4-byte header.
  EXPECT_FALSE(LeafAccessor::make(V{1, 0, 1}, std::nullopt, std::nullopt));
}

TEST(BranchAccessor, LayoutAndChildSearch) {
  // k = 2 with variable keys "b", "d": checksums at 8.., pages at 56.., key ends at 80, 84, keys at 88.
  V p(96, 0);
  p[0] = 2;
  detail::store_le<std::uint16_t>(&p[2], 2);
  for (std::uint32_t c = 0; c < 3; ++c) {
    page_store::store_checksum(100 + c, &p[8 + 16 * c]);
    detail::store_le<std::uint64_t>(&p[56 + 8 * c], page_store::PageNumber{0, 10 + c, 0}.to_le());
  }
  detail::store_le<std::uint32_t>(&p[80], 89);
  detail::store_le<std::uint32_t>(&p[84], 90);
  p[88] = 'b';
  p[89] = 'd';
  auto b = BranchAccessor::make(p, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->key_section_start(), 88U);
  EXPECT_EQ(b->child_checksum(2), 102U);
  EXPECT_EQ(b->child_page(1), (page_store::PageNumber{0, 11, 0}));
  EXPECT_FALSE(b->child_page(3));
  struct Case {
    char query;
    std::size_t child;
  };
  // A key equal to a separator belongs to the child on its left: "b" goes to child 0 and "c" to
  // child 1. Anything above the last separator goes to the last child.
  for (const Case& c : {Case{'a', 0}, Case{'b', 0}, Case{'c', 1}, Case{'d', 1}, Case{'e', 2}}) {
    const V q = {static_cast<std::uint8_t>(c.query)};
    EXPECT_EQ(b->child_for_key(q, bytewise_order)->first, c.child) << c.query;
  }
  // One key: the key end offset at 56 and the key at 60; with fixed 32-byte keys the key starts at 56.
  V one(200, 0);
  one[0] = 2;
  detail::store_le<std::uint16_t>(&one[2], 1);
  EXPECT_EQ(BranchAccessor::make(one, std::nullopt)->key_section_start(), 60U);
  EXPECT_EQ(BranchAccessor::make(one, 32)->key_section_start(), 56U);
  // Nine keys mean ten children, whose checksums and page numbers end at 8 + 10 * 24 = 248, past
  // the 200 bytes.
  detail::store_le<std::uint16_t>(&one[2], 9);  // children would run past the page
  EXPECT_FALSE(BranchAccessor::make(one, 32));
}

TEST(KeyOrders, DamagedStoredKeysAreNotOrdered) {
  const V sixteen(16, 0), eight(8, 0), short_key(3, 0);
  EXPECT_TRUE(transaction_id_with_pagination_order(sixteen, sixteen));
  EXPECT_FALSE(transaction_id_with_pagination_order(sixteen, short_key));
  EXPECT_FALSE(savepoint_id_order(eight, short_key));
  V a(16, 0), b(16, 0);
  a[8] = 2;  // same transaction id, later page of the list
  b[0] = 1;  // later transaction id
  EXPECT_EQ(transaction_id_with_pagination_order(a, b), std::strong_ordering::less);
  EXPECT_EQ(bytewise_order(V{1}, V{1, 0}), std::strong_ordering::less);
  // 0xFF cannot occur in UTF-8, so there is no name to compare.
  EXPECT_FALSE(table_name_order(V{0xFF}, V{'a'}));
}

TEST(StoredTypeName, StoredForm) {
  EXPECT_EQ(StoredTypeName::make("Tag").to_bytes(), (V{2, 'T', 'a', 'g'}));
  EXPECT_EQ(StoredTypeName::decode(V{2, 'T', 'a', 'g'}), StoredTypeName::make("Tag"));
  EXPECT_EQ(StoredTypeName::bytes_type().to_bytes(), (V{1, '&', '[', 'u', '8', ']'}));
  // Refused in turn: no bytes, two unaccepted leading bytes, and a UTF-8 sequence cut off after
  // its first byte.
  for (const V& bad : {V{}, V{0, 'T'}, V{4, 'T'}, V{2, 0xC3}}) EXPECT_FALSE(StoredTypeName::decode(bad));
}

}  // namespace
}  // namespace mosk::tree_store
