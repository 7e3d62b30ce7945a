#include "mosk/tree_store/leaf_mutator.h"

#include <gtest/gtest.h>

#include <random>

#include "mosk/little_endian.h"
#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/branch_builder.h"
#include "mosk/tree_store/branch_mutator.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "mosk/tree_store/leaf_builder.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::AllocatedPages;
using page_store::PageManager;
using V = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<V, V>>;

struct MutatorFixture {
  std::unique_ptr<PageManager> pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>());
  AllocatedPages allocated;

  // The page the builder writes for `pairs`, as plain bytes.
  V built(const Pairs& pairs, std::optional<std::uint32_t> k, std::optional<std::uint32_t> v) {
    LeafBuilder b(*pm, allocated, pairs.size(), k, v);
    for (const auto& [key, value] : pairs) b.push(key, value);
    auto page = std::move(b).build();
    EXPECT_TRUE(page);
    return V(page->bytes().begin(), page->bytes().end());
  }
};

std::size_t used(const V& page, std::optional<std::uint32_t> k, std::optional<std::uint32_t> v) {
  return *LeafAccessor::make(page, k, v)->total_length();
}

// Random inserts, replacements and removals on one page, each checked against the page the builder
// writes for the same pairs (all bytes up to the used length), for every mix of fixed and variable
// widths. Edits stay within the page's free space, and the last pair is never removed.
TEST(LeafMutator, EditsLeaveWhatTheBuilderWrites) {
  struct Shape {
    std::optional<std::uint32_t> key, value;
  };
  const Shape shapes[] = {{std::nullopt, std::nullopt}, {4, std::nullopt}, {std::nullopt, 3}, {2, 0}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << "key " << s.key.value_or(99) << " value " << s.value.value_or(99));
    MutatorFixture f;
    std::mt19937 rng(7);
    auto bytes = [&](std::optional<std::uint32_t> fixed) {
      V b(fixed ? *fixed : rng() % 40);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return b;
    };
    Pairs pairs = {{bytes(s.key), bytes(s.value)}};
    V page = f.built(pairs, s.key, s.value);
    for (int step = 0; step < 400; ++step) {
      LeafMutator m(page, s.key, s.value);
      const std::size_t n = pairs.size();
      const std::size_t free = page.size() - used(page, s.key, s.value);
      const auto op = rng() % 3;
      if (op == 0) {
        V key = bytes(s.key), value = bytes(s.value);
        const std::size_t need = key.size() + value.size() + (s.key ? 0 : 4) + (s.value ? 0 : 4);
        if (need > free) continue;
        const std::size_t i = rng() % (n + 1);
        m.insert(i, key, value);
        pairs.insert(pairs.begin() + static_cast<std::ptrdiff_t>(i), {key, value});
      } else if (op == 1) {
        const std::size_t i = rng() % n;
        V value = bytes(s.value);
        if (!s.value && !LeafMutator::value_fits_in_place(page, i, s.key, value.size())) continue;
        m.replace_value(i, value);
        pairs[i].second = value;
      } else {
        if (n < 2) continue;
        const std::size_t i = rng() % n;
        m.remove(i);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      const V want = f.built(pairs, s.key, s.value);
      const std::size_t len = used(want, s.key, s.value);
      ASSERT_EQ(used(page, s.key, s.value), len) << "step " << step;
      ASSERT_TRUE(std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(len), page.begin()))
          << "step " << step;
    }
  }
}

TEST(LeafMutator, SpaceEdges) {
  MutatorFixture f;
  // A 4096-byte page using 4000 bytes, value 0 ten bytes long.
  const std::size_t filler = 4000 - 4 - 16 - 1 - 10 - 1;
  V page = f.built({{{'a'}, V(10, 1)}, {{'b'}, V(filler, 2)}}, std::nullopt, std::nullopt);
  ASSERT_EQ(page.size(), 4096U);
  ASSERT_EQ(used(page, std::nullopt, std::nullopt), 4000U);
  EXPECT_TRUE(LeafMutator::value_fits_in_place(page, 0, std::nullopt, 106));
  EXPECT_FALSE(LeafMutator::value_fits_in_place(page, 0, std::nullopt, 107));
  EXPECT_TRUE(LeafMutator::value_fits_in_place(page, 0, std::nullopt, 0));
  EXPECT_TRUE(LeafMutator::value_fits_in_place(page, 2, std::nullopt, 96));  // no pair 2: counts as 0 bytes
  EXPECT_FALSE(LeafMutator::value_fits_in_place(page, 2, std::nullopt, 97));

  // A shorter value leaves the page 7 bytes shorter; the given-up bytes keep their old contents.
  const V tail(page.begin() + 3993, page.begin() + 4000);
  LeafMutator(page, std::nullopt, std::nullopt).replace_value(0, V{9, 9, 9});
  EXPECT_EQ(used(page, std::nullopt, std::nullopt), 3993U);
  EXPECT_EQ(V(page.begin() + 3993, page.begin() + 4000), tail);

  // An insert into exactly the free space succeeds and leaves none.
  const std::size_t left = page.size() - 3993;
  LeafMutator(page, std::nullopt, std::nullopt).insert(2, V{'c'}, V(left - 9, 3));
  EXPECT_EQ(used(page, std::nullopt, std::nullopt), page.size());
  auto leaf = LeafAccessor::make(page, std::nullopt, std::nullopt);
  EXPECT_EQ(leaf->num_pairs(), 3U);
  EXPECT_EQ(V(leaf->key(2)->begin(), leaf->key(2)->end()), V{'c'});

  // Fixed widths store no offsets: an insert grows the page by exactly the two widths.
  V fixed = f.built({{V(5, 1), V(3, 1)}}, 5, 3);
  LeafMutator(fixed, 5, 3).insert(0, V(5, 0), V(3, 0));
  EXPECT_EQ(used(fixed, 5, 3), 4U + 2 * 8);
}

TEST(BranchMutator, WritesOnlyTheChildSlot) {
  MutatorFixture f;
  const V m = {'m'}, t = {'t'};  // the builder keeps spans of its keys
  BranchBuilder b(*f.pm, f.allocated, 3, std::nullopt);
  b.push_child(page_store::PageNumber{0, 1, 0}, 11);
  b.push_key(m);
  b.push_child(page_store::PageNumber{0, 2, 0}, 22);
  b.push_key(t);
  b.push_child(page_store::PageNumber{0, 3, 0}, 33);
  auto built = std::move(b).build();
  ASSERT_TRUE(built);
  V page(built->bytes().begin(), built->bytes().end());
  const V before = page;
  const page_store::PageNumber moved{1, 7, 2};
  BranchMutator(page).write_child_page(2, moved, kPendingChecksum);  // the last child: k = 2
  auto branch = BranchAccessor::make(page, std::nullopt);
  EXPECT_EQ(*branch->child_page(2), moved);
  EXPECT_EQ(branch->child_checksum(2), kPendingChecksum);
  EXPECT_EQ(detail::load_le<std::uint64_t>(page.data() + 24 * 2 + 24), moved.to_le());
  for (std::size_t at = 0; at < page.size(); ++at) {
    const bool slot = (at >= 8 + 16 * 2 && at < 8 + 16 * 3) || (at >= 24 * 2 + 24 && at < 24 * 2 + 32);
    if (!slot) {
      ASSERT_EQ(page[at], before[at]) << "byte " << at;
    }
  }
}

}  // namespace
}  // namespace mosk::tree_store
