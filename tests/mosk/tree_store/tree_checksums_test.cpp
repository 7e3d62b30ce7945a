/*
 * Checks how page checksums are formed, verified and brought up to date. A page's checksum covers
 * its bytes up to the last offset in use, and a branch stores the checksums of its children, so
 * finalizing works from the leaves up to the root. The tests compute the expected extent by hand,
 * break the offsets that determine it, and compare a branch before and after a change to one
 * child. Raw page bytes are edited in place, so the layout numbers here must match the accessors.
 */
#include "mosk/tree_store/tree_checksums.h"

#include <gtest/gtest.h>

#include "mosk/little_endian.h"
#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::PageHint;
using page_store::PageManager;
using page_store::PageNumber;
using page_store::xxh3_hash128;
using V = std::vector<std::uint8_t>;

std::unique_ptr<PageManager> checksum_pages() {
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  return support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), o);
}

// A single-leaf tree of each shape: the root checksum covers exactly the bytes the pairs use (worked
// out here from the pairs, not from the page), and only those.
TEST(TreeChecksums, LeafChecksumCoversTheBytesInUse) {
  struct Shape {
    const char* name;
    TreeSpec spec;
    std::size_t key_len, value_len;
  };
  const Shape shapes[] = {
      {"fixed 5 keys, variable values", {5, std::nullopt, bytewise_order}, 5, 11},
      {"fixed 16 keys, zero-width values", {16, 0, bytewise_order}, 16, 0},
      {"variable keys, fixed 33 values", {std::nullopt, 33, bytewise_order}, 7, 33},
      {"variable keys and values", {std::nullopt, std::nullopt, bytewise_order}, 3, 20},
      {"fixed 8 keys and values", {8, 8, bytewise_order}, 8, 8},
  };
  // Six pairs of each shape stay below 512 bytes, so the tree is one leaf and its root checksum is
  // the leaf's.
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    auto pm = checksum_pages();
    BtreeMut tree(std::nullopt, s.spec, *pm, std::make_shared<WriteState>());
    const std::size_t n = 6;
    for (std::size_t i = 0; i < n; ++i) {
      // The key repeats the byte `i`, which keeps the six keys distinct and in ascending order for
      // each key length.
      V k(s.key_len, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(tree.insert(k, V(s.value_len, 0xA0)));
    }
    // 4 bytes of header, then a 4-byte end offset per pair for each side of variable width, then
    // the data. The first shape gives 4 + 6 * 4 + 6 * 16 = 124; with both widths variable it is 4
    // + 6 * 8 + 6 * 23 = 190.
    const std::size_t used = 4 + n * ((s.spec.fixed_key ? 0 : 4) + (s.spec.fixed_value ? 0 : 4)) +
                             n * (s.key_len + s.value_len);
    auto root = tree.finalize_dirty_checksums();
    ASSERT_TRUE(root && *root);
    const PageNumber page = (*root)->page_number;
    auto bytes = pm->get_page(page, PageHint::None)->bytes();
    EXPECT_EQ((*root)->checksum, xxh3_hash128(bytes.first(used)));
    EXPECT_EQ(verify_subtree_checksums(*pm, page, (*root)->checksum, s.spec), true);
    {
      auto mut = pm->get_page_mut(page);
      // `used` is the first index past the data. The block gives the mutable page back before
      // verification reads it.
      mut->bytes_mut()[used] ^= 0x5A;  // the free tail is not covered
    }
    EXPECT_EQ(verify_subtree_checksums(*pm, page, (*root)->checksum, s.spec), true);
    {
      auto mut = pm->get_page_mut(page);
      mut->bytes_mut()[used - 1] ^= 0x5A;  // the last byte in use is
    }
    EXPECT_EQ(verify_subtree_checksums(*pm, page, (*root)->checksum, s.spec), false);
  }
}

// Pages whose checksum cannot be formed: their texts, and a false answer (not an error) from
// verification.
TEST(TreeChecksums, MalformedPagesAreCorrupted) {
  const PageNumber at{1, 12, 0};
  // Builds the header alone: the page type in byte 0, 1 for a leaf and 2 for a branch, and the
  // count of pairs or keys in bytes 2 and 3. Zeros fill the rest.
  const auto page = [](std::uint8_t type, std::uint16_t n) {
    V p(512, 0);
    p[0] = type;
    detail::store_le<std::uint16_t>(p.data() + 2, n);
    return p;
  };
  const TreeSpec variable{std::nullopt, std::nullopt, bytewise_order};
  const TreeSpec fixed{200, 8, bytewise_order};
  V leaf_offset_beyond = page(1, 2);
  // The slots after the header are two key ends and then two value ends, so slot 3 at byte 16 is
  // the end of the last value and thereby of the page's data.
  detail::store_le<std::uint32_t>(leaf_offset_beyond.data() + 4 + 4 * 3, 600);  // value end of pair 1
  V branch_offset_beyond = page(2, 1);
  // With one key there are two children, each with a 16-byte checksum and an 8-byte page number: 8
  // + 2 * 24 = 56 is where the key ends begin. 513 is one past the page.
  detail::store_le<std::uint32_t>(branch_offset_beyond.data() + 28 + 28, 513);  // end of key 0
  struct Case {
    const char* name;
    V bytes;
    TreeSpec spec;
    std::string text;
  };
  // For variable widths the slot itself may lie outside: key 19 of 20 has its slot at 8 + 21 * 24
  // + 19 * 4 = 588. For fixed widths the end is computed: 4 + 3 * 208 = 628 for the leaf and 8 + 4
  // * 24 + 3 * 200 = 704 for the branch.
  const Case cases[] = {
      {"leaf without pairs", page(1, 0), variable, "Leaf page r1.12/0 corrupted. Number of pairs is zero"},
      {"branch without keys", page(2, 0), variable, "Branch page r1.12/0 corrupted. Number of keys is zero"},
      {"leaf offset slot outside", page(1, 200), variable, "Leaf page r1.12/0 corrupted. Couldn't find offset for pair 199"},
      {"branch offset slot outside", page(2, 20), variable, "Branch page r1.12/0 corrupted. Can't find offset for key 19"},
      {"leaf end beyond", leaf_offset_beyond, variable, "Leaf page r1.12/0 corrupted. Last offset 600 beyond end of data 512"},
      {"fixed leaf end beyond", page(1, 3), fixed, "Leaf page r1.12/0 corrupted. Last offset 628 beyond end of data 512"},
      {"branch end beyond", branch_offset_beyond, variable,
       "Branch page r1.12/0 corrupted. Last offset 513 beyond end of data 512"},
      {"fixed branch end beyond", page(2, 3), fixed, "Branch page r1.12/0 corrupted. Last offset 704 beyond end of data 512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page number is there for the message; the bytes are passed directly and no page is read.
    auto sum = tree_page_checksum(c.bytes, at, c.spec);
    ASSERT_FALSE(sum);
    EXPECT_EQ(sum.error().kind(), StorageErrorKind::Corrupted);
    EXPECT_EQ(sum.error().message(), "DB corrupted: " + c.text);
  }

  // The same damage on a stored page: verification answers false.
  auto pm = checksum_pages();
  const TreeSpec spec = variable;
  BtreeMut tree(std::nullopt, spec, *pm, std::make_shared<WriteState>());
  ASSERT_TRUE(tree.insert(V{1}, V{2}));
  auto root = *tree.finalize_dirty_checksums();
  {
    auto mut = pm->get_page_mut(root->page_number);
    // A count of zero means no checksum can be formed at all, which is a different path from a
    // checksum that differs.
    detail::store_le<std::uint16_t>(mut->bytes_mut().data() + 2, 0);
  }
  EXPECT_EQ(verify_subtree_checksums(*pm, root->page_number, root->checksum, spec), false);
}

// Finalizing reads only what this transaction wrote: an empty tree gives none, a committed root is
// returned as it is, and a change under a committed branch rewrites just that child's slot.
TEST(TreeChecksums, FinalizeVisitsOnlyWrittenPages) {
  auto file = std::make_shared<support::mosk::MemoryFile>();
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  auto pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(file), o);
  const TreeSpec spec{2, std::nullopt, bytewise_order};
  EXPECT_EQ(BtreeMut(std::nullopt, spec, *pm, std::make_shared<WriteState>()).finalize_dirty_checksums().value(),
            std::nullopt);
  BtreeMut first(std::nullopt, spec, *pm, std::make_shared<WriteState>());
  // A pair takes 2 + 30 + 4 = 36 bytes, so at most 14 fit in a leaf and 40 need several, which
  // makes the root a branch.
  for (std::uint8_t i = 0; i < 40; ++i) ASSERT_TRUE(first.insert(V{i, i}, V(30, i)));
  auto committed = *first.finalize_dirty_checksums();
  ASSERT_TRUE(pm->commit(committed, std::nullopt, TransactionId{2}, false, page_store::ShrinkPolicy::Never));
  const V before(pm->get_page(committed->page_number, PageHint::None)->bytes().begin(),
                 pm->get_page(committed->page_number, PageHint::None)->bytes().end());
  ASSERT_EQ(before[0], kPageTypeBranch);

  BtreeMut untouched(committed, spec, *pm, std::make_shared<WriteState>());
  // With the cache emptied first, reading any page would raise the file's read count, so an equal
  // count proves that the committed root was returned without looking at it.
  pm->storage().invalidate_cache_all();
  const std::uint64_t reads = file->read_count();
  EXPECT_EQ(untouched.finalize_dirty_checksums().value(), committed);
  EXPECT_EQ(file->read_count(), reads);

  BtreeMut second(committed, spec, *pm, std::make_shared<WriteState>());
  // The key exists and the new value has the old length, so no leaf splits and the two branches
  // can be compared child by child.
  ASSERT_TRUE(second.insert(V{0, 0}, V(30, 0xFF)));  // changes the first leaf only
  auto root = *second.finalize_dirty_checksums();
  auto after = pm->get_page(root->page_number, PageHint::None);
  auto old_branch = *BranchAccessor::make(before, spec.fixed_key);
  auto new_branch = *BranchAccessor::make(after->bytes(), spec.fixed_key);
  ASSERT_EQ(new_branch.child_count(), old_branch.child_count());
  EXPECT_NE(new_branch.child_checksum(0), old_branch.child_checksum(0));
  // A changed child's slot holds a placeholder until finalizing replaces it.
  EXPECT_NE(new_branch.child_checksum(0), kPendingChecksum);
  for (std::size_t c = 1; c < new_branch.child_count(); ++c) {
    // Untouched leaves keep their page as well as their checksum: the new branch points to the
    // committed pages.
    EXPECT_EQ(new_branch.child_checksum(c), old_branch.child_checksum(c));
    EXPECT_EQ(new_branch.child_page(c), old_branch.child_page(c));
  }
  auto leaf = pm->get_page(*new_branch.child_page(0), PageHint::None);
  EXPECT_EQ(new_branch.child_checksum(0), leaf_page_checksum(leaf->bytes(), *new_branch.child_page(0), spec).value());
  // The root's checksum covers the branch bytes including the child's new checksum, so it matches
  // only if that slot was filled in first.
  EXPECT_EQ(root->checksum, branch_page_checksum(after->bytes(), root->page_number, spec).value());
  EXPECT_EQ(verify_subtree_checksums(*pm, root->page_number, root->checksum, spec), true);
}

}  // namespace
}  // namespace mosk::tree_store
