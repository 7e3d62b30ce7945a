/*
 * Checks the packing of page numbers and the arithmetic between file sizes, regions and byte
 * offsets. One header page comes first, then the full regions and perhaps a trailing one.
 * Calculating from a wanted size rounds up to whole pages, while recalculating from a file length
 * rounds down.
 */
#include "mosk/tree_store/page_store/layout.h"

#include <gtest/gtest.h>

namespace mosk::tree_store::page_store {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kRegion = 1U << 20;

TEST(PageNumber, PackingAndUnpacking) {
  // Unpacking an order-k page keeps only 20 - k index bits, so order 20 leaves index 0 and order 3
  // keeps 17 bits, 0x1FFFF.
  EXPECT_EQ(PageNumber::from_le(0xFFFFF | (20ULL << 59)), (PageNumber{0, 0, 20}));
  EXPECT_EQ(PageNumber::from_le(0xFFFFF | (3ULL << 59)).page_index, 0x1FFFFU);
  // Region and index are cut to 20 bits each, so oversized values cannot spill into bits 40 to 58
  // or into the order at bit 59.
  const PageNumber wide{0xFFFFFFFF, 0xFFFFFFFF, 1};
  EXPECT_EQ(wide.to_le() & (((1ULL << 19) - 1) << 40), 0U);
  EXPECT_EQ(wide.to_le(), 0xFFFFFULL | (0xFFFFFULL << 20) | (1ULL << 59));
  const PageNumber p{7, 12345, 2};
  EXPECT_EQ(PageNumber::from_le(p.to_le()), p);
  EXPECT_EQ((PageNumber{0, 12, 0}).to_string(), "r0.12/0");
}

TEST(DatabaseLayout, PageOffsetsAndLengths) {
  const DatabaseLayout l(RegionLayout(kRegion, 0, kPage), 2, std::nullopt);
  EXPECT_EQ(l.page_offset({1, 5, 0}), 4096 + (1ULL << 32) + 5 * 4096);
  EXPECT_EQ((PageNumber{1, 5, 0}).byte_length(kPage), 4096U);
  // The index counts blocks of the page's own order: index 1 at order 2 skips 4 * 4096 bytes.
  EXPECT_EQ(l.page_offset({0, 1, 2}), 4096U + 16384U);
  EXPECT_EQ((PageNumber{0, 1, 2}).byte_length(kPage), 16384U);
  const DatabaseLayout with_header_pages(RegionLayout(100, 3, kPage), 3, RegionLayout(10, 3, kPage));
  EXPECT_EQ(with_header_pages.len(), kPage + 3 * 103ULL * kPage + 13ULL * kPage);
  // A region's own header pages precede its data: 1 + 103 + 3 puts this page 107 pages into the
  // file.
  EXPECT_EQ(with_header_pages.page_offset({1, 0, 0}), kPage + 103ULL * kPage + 3ULL * kPage);
}

TEST(DatabaseLayout, Calculate) {
  struct Case {
    std::uint64_t desired;
    std::uint32_t full;
    std::optional<std::uint32_t> trailing;
  };
  const std::uint64_t region = static_cast<std::uint64_t>(kRegion) * kPage;
  // The wanted size excludes the header page. Exactly one region's worth stays a trailing region
  // of full length, while three regions' worth gives three full ones.
  for (const Case& c : {Case{1, 0, 1}, Case{region, 0, kRegion}, Case{3 * region, 3, std::nullopt},
                        Case{3 * region + 1, 3, 1}, Case{4097, 0, 2}}) {
    const auto l = DatabaseLayout::calculate(c.desired, kRegion, 0, kPage);
    EXPECT_EQ(l.num_full_regions(), c.full) << c.desired;
    ASSERT_EQ(l.trailing_region_layout().has_value(), c.trailing.has_value()) << c.desired;
    if (c.trailing) {
      EXPECT_EQ(l.trailing_region_layout()->num_pages(), *c.trailing);
    }
  }
}

TEST(DatabaseLayout, Recalculate) {
  const std::uint64_t region = static_cast<std::uint64_t>(kRegion) * kPage;
  auto half = DatabaseLayout::recalculate_unchecked(kPage + region + kPage / 2, 0, kRegion, kPage);
  EXPECT_EQ(half.num_full_regions(), 1U);
  EXPECT_FALSE(half.trailing_region_layout());
  auto two = DatabaseLayout::recalculate_unchecked(kPage + region + 2 * kPage + kPage / 2, 0, kRegion, kPage);
  EXPECT_EQ(two.num_full_regions(), 1U);
  ASSERT_TRUE(two.trailing_region_layout());
  EXPECT_EQ(two.trailing_region_layout()->num_pages(), 2U);
  EXPECT_EQ(DatabaseLayout::recalculate_unchecked(kPage, 0, kRegion, kPage).num_regions(), 0U);
}

TEST(DatabaseLayout, ReduceLastRegion) {
  DatabaseLayout a(RegionLayout(100, 0, kPage), 2, std::nullopt);
  // With no trailing region, the last full one is cut: 100 - 30 leaves a trailing region of 70
  // pages.
  a.reduce_last_region(30);
  EXPECT_EQ(a, DatabaseLayout(RegionLayout(100, 0, kPage), 1, RegionLayout(70, 0, kPage)));
  DatabaseLayout b(RegionLayout(100, 0, kPage), 2, std::nullopt);
  b.reduce_last_region(100);
  EXPECT_EQ(b, DatabaseLayout(RegionLayout(100, 0, kPage), 1, std::nullopt));
  DatabaseLayout c(RegionLayout(100, 0, kPage), 1, RegionLayout(10, 0, kPage));
  c.reduce_last_region(10);
  EXPECT_EQ(c, DatabaseLayout(RegionLayout(100, 0, kPage), 1, std::nullopt));
}

}  // namespace
}  // namespace mosk::tree_store::page_store
