/*
 * Checks that the builders size, write and split leaf and branch pages, reading the results back
 * through the accessors. A test pushes pairs, or children and separator keys, into a builder
 * created for a stated number of entries, then finishes it with `build`, `build_split` or
 * `finish_delete`. The size computed from the pushed entries drives the choices under test: which
 * page order to allocate, whether to split, and whether a shrunken branch gets a page of its own.
 */
#include "mosk/tree_store/leaf_builder.h"

#include <gtest/gtest.h>

#include "mosk/tree_store/branch_builder.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::AllocatedPages;
using page_store::PageManager;
using V = std::vector<std::uint8_t>;

// Declared first in each scope, so the page manager and the allocation record outlive the builders
// that refer to them and the pages built from them.
struct Fixture {
  std::unique_ptr<PageManager> pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>());
  AllocatedPages allocated;
};

TEST(LeafBuilder, BuildWritesTheLayoutTheAccessorReads) {
  Fixture f;
  const V k1 = {'a'}, k2 = {'b', 'c'}, v1 = {1, 2, 3}, v2 = {};
  LeafBuilder b(*f.pm, f.allocated, 2, std::nullopt, std::nullopt);
  b.push(k1, v1);
  b.push(k2, v2);
  // Header, two key ends, two value ends, 3 key bytes and 3 value bytes: 26 in total.
  EXPECT_EQ(b.required_bytes(), 4U + 8 + 8 + 3 + 3);
  auto page = std::move(b).build();
  ASSERT_TRUE(page);
  EXPECT_TRUE(f.allocated.tracker.pages().count(page->page_number()));
  auto leaf = LeafAccessor::make(page->bytes(), std::nullopt, std::nullopt);
  // The size is asked for again after `build`, so building must leave the builder's totals in
  // place.
  EXPECT_EQ(leaf->total_length(), b.required_bytes());
  EXPECT_EQ(V(leaf->entry(0)->second.begin(), leaf->entry(0)->second.end()), v1);
  EXPECT_EQ(V(leaf->key(1)->begin(), leaf->key(1)->end()), k2);
}

TEST(LeafBuilder, OneLargePairTakesAHigherOrderPage) {
  Fixture f;
  const V key = {'k'}, value(10000 - 4 - 8 - 1, 7);
  LeafBuilder b(*f.pm, f.allocated, 1, std::nullopt, std::nullopt);
  b.push(key, value);
  EXPECT_EQ(b.required_bytes(), 10000U);
  // A single pair cannot be divided, so it is not split even though it exceeds the page size.
  EXPECT_FALSE(b.should_split(4096));
  auto page = std::move(b).build();
  ASSERT_TRUE(page);
  // Order 1 gives 8192 bytes, too few for 10000, so order 2 with 4096 * 4 = 16384 is needed.
  EXPECT_EQ(page->page_number().page_order, 2);
  EXPECT_EQ(page->bytes().size(), 16384U);
}

TEST(LeafBuilder, SplitPoints) {
  struct Case {
    std::vector<std::size_t> sizes;  // value bytes of each pair; keys are 0 wide
    std::size_t left;
  };
  // Both halves keep at least one pair, even when all sizes are zero. The split follows bytes
  // rather than pair counts: {100, 1, 1} leaves the large value alone on the left, {1, 1, 100}
  // alone on the right.
  const Case cases[] = {{{10, 10, 10, 10}, 2}, {{100, 1, 1}, 1}, {{1, 1, 100}, 2}, {{5, 5}, 1}, {{0, 0}, 1}};
  for (const Case& c : cases) {
    Fixture f;
    std::vector<V> values;
    for (std::size_t s : c.sizes) values.emplace_back(s, 1);
    LeafBuilder b(*f.pm, f.allocated, values.size(), 0, std::nullopt);
    for (const V& v : values) b.push({}, v);
    EXPECT_EQ(b.split_point(), c.left);
    auto split = std::move(b).build_split();
    ASSERT_TRUE(split);
    auto& [left, separator, right] = *split;
    EXPECT_EQ(LeafAccessor::make(left.bytes(), 0, std::nullopt)->num_pairs(), c.left);
    EXPECT_EQ(LeafAccessor::make(right.bytes(), 0, std::nullopt)->num_pairs(), values.size() - c.left);
    EXPECT_EQ(separator.size(), 0U);
  }
}

TEST(LeafBuilder, ExactlyAPageIsNotSplit) {
  Fixture f;
  const V value(4096 - 4 - 16 - 2, 1), key = {}, one = {1}, two = {1, 2};
  LeafBuilder b(*f.pm, f.allocated, 2, std::nullopt, std::nullopt);
  b.push(key, value);
  b.push(one, one);
  // The 4074-byte value plus 4 + 16 bytes of header and offsets, a 1-byte key and a 1-byte value
  // fill the page exactly. One more byte in `over` makes 4097 and tips it into a split.
  ASSERT_EQ(b.required_bytes(), 4096U);
  EXPECT_FALSE(b.should_split(4096));
  LeafBuilder over(*f.pm, f.allocated, 2, std::nullopt, std::nullopt);
  over.push(key, value);
  over.push(one, two);
  EXPECT_TRUE(over.should_split(4096));
}

TEST(BranchBuilder, SplitsAroundTheMiddleKey) {
  for (std::size_t keys : {3, 4}) {
    Fixture f;
    std::vector<V> separators;
    for (std::size_t i = 0; i < keys; ++i) separators.push_back(V{static_cast<std::uint8_t>('a' + i)});
    BranchBuilder b(*f.pm, f.allocated, keys + 1, std::nullopt);
    // Page numbers start at 50 and each checksum equals the child's index, so a child that lands
    // in the wrong half or loses its checksum is noticed.
    for (std::size_t i = 0; i <= keys; ++i) b.push_child({0, static_cast<std::uint32_t>(i + 50), 0}, i);
    for (const V& k : separators) b.push_key(k);
    auto split = std::move(b).build_split();
    ASSERT_TRUE(split);
    auto& [left, middle, right] = *split;
    auto l = BranchAccessor::make(left.bytes(), std::nullopt);
    auto r = BranchAccessor::make(right.bytes(), std::nullopt);
    EXPECT_EQ(l->num_keys(), keys / 2);
    // The middle key moves up as the separator and stays in neither half, hence the - 1. With 4
    // keys the left page keeps "a" and "b", "c" moves up, and the right page keeps "d" with
    // children 53 and 54.
    EXPECT_EQ(r->num_keys(), keys - keys / 2 - 1);
    EXPECT_EQ(middle[0], 'a' + keys / 2);
    EXPECT_EQ(r->child_page(0), (page_store::PageNumber{0, static_cast<std::uint32_t>(keys / 2 + 51), 0}));
    EXPECT_EQ(r->child_checksum(0), keys / 2 + 1);
    EXPECT_EQ(l->total_length(), l->key_section_start() + keys / 2);
  }
}

TEST(BranchBuilder, FinishDelete) {
  Fixture f;
  {
    BranchBuilder only(*f.pm, f.allocated, 1, 5);
    only.push_child({0, 7, 0}, 1234);
    // With no key left the branch has nothing to decide, so its one child is handed back with page
    // number and checksum unchanged.
    auto r = std::move(only).finish_delete(4096);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<OnlyChild>(*r));
    EXPECT_EQ(std::get<OnlyChild>(*r).child, (ChildRef{{0, 7, 0}, 1234}));
  }
  // 2 children and one 5-byte key: 61 bytes, under a third of the page.
  const V key5(5, 1);
  BranchBuilder small(*f.pm, f.allocated, 2, 5);
  small.push_child({0, 1, 0}, 1);
  small.push_child({0, 2, 0}, 2);
  small.push_key(key5);
  // 8 bytes of header, 2 * 24 for the children and 5 for the key.
  EXPECT_EQ(small.required_bytes(), 61U);
  auto under = std::move(small).finish_delete(4096);
  ASSERT_TRUE(std::holds_alternative<UnderfullBranch>(*under));
  EXPECT_EQ(std::get<UnderfullBranch>(*under).keys, std::vector<V>{key5});
  // Exactly 1365 bytes: 1 key of 1365 - 24 - 32 bytes.
  const V big(1365 - 24 - 32, 2);
  BranchBuilder edge(*f.pm, f.allocated, 2, static_cast<std::uint32_t>(big.size()));
  edge.push_child({0, 1, 0}, 1);
  edge.push_child({0, 2, 0}, 2);
  edge.push_key(big);
  auto rewritten = std::move(edge).finish_delete(4096);
  // 4096 / 3 rounds down to 1365, and a branch of exactly that size is no longer underfull, so it
  // is written to a page. Its checksum is still the pending marker at this point.
  ASSERT_TRUE(std::holds_alternative<Rewritten>(*rewritten));
  EXPECT_EQ(std::get<Rewritten>(*rewritten).child.checksum, kPendingChecksum);
}

}  // namespace
}  // namespace mosk::tree_store
