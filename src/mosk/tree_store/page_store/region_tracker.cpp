/*
 * Keeps the bitmap per order consistent under one rule: a region that can serve an order can also
 * serve every smaller one. Marking free therefore clears bits downwards and marking full sets them
 * upwards, and a lookup needs just the bitmap of the order asked for. The byte form is an order
 * count, one length per order and then the bitmaps, which loading checks piece by piece.
 */
#include "mosk/tree_store/page_store/region_tracker.h"

#include <algorithm>
#include <string>

#include "mosk/little_endian.h"
#include "mosk/tree_store/page_store/page_number.h"

namespace mosk::tree_store::page_store {

using detail::load_le;
using detail::store_le;

namespace {
constexpr std::uint32_t kTrackerCapacity = 1U << 20;
constexpr std::uint32_t kOrders = kMaxOrder + 1;
}  // namespace

RegionTracker::RegionTracker(std::uint32_t regions) {
  for (std::uint32_t k = 0; k < kOrders; ++k) order_trackers_.emplace_back(std::max(regions, 1000U), kTrackerCapacity);
}

// A free block of order 3 can be split, so it clears the region's bit for orders 0, 1, 2 and 3.
void RegionTracker::mark_free(std::uint8_t order, std::uint32_t region) {
  for (std::uint32_t k = 0; k <= order && k < kOrders; ++k) order_trackers_[k].clear(region);
}

// Without a block of this order there is none larger, so the higher orders are set too; smaller
// orders keep their bits. A region past the bitmap's end is ignored.
void RegionTracker::mark_full(std::uint8_t order, std::uint32_t region) {
  for (std::uint32_t k = order; k < kOrders; ++k) {
    if (region < order_trackers_[k].len()) order_trackers_[k].set(region);
  }
}

std::optional<std::uint32_t> RegionTracker::find_free(std::uint8_t order) const {
  if (order >= kOrders) return std::nullopt;
  return order_trackers_[order].find_first_unset();
}

void RegionTracker::resize(std::uint32_t regions) {
  for (auto& t : order_trackers_) t.resize(regions);
}

std::size_t RegionTracker::serialized_len() const {
  std::size_t n = 4 + 4 * order_trackers_.size();
  for (const auto& t : order_trackers_) n += t.serialized_len();
  return n;
}

std::vector<std::uint8_t> RegionTracker::to_bytes() const {
  std::vector<std::uint8_t> out(4 + 4 * order_trackers_.size(), 0);
  store_le<std::uint32_t>(out.data(), static_cast<std::uint32_t>(order_trackers_.size()));
  for (std::size_t k = 0; k < order_trackers_.size(); ++k) {
    const std::size_t before = out.size();
    order_trackers_[k].to_bytes(out);
    // Takes `out.data()` afresh, because appending the bitmap may have moved the buffer.
    store_le<std::uint32_t>(out.data() + 4 + 4 * k, static_cast<std::uint32_t>(out.size() - before));
  }
  return out;
}

Result<RegionTracker, StorageError> RegionTracker::from_bytes(std::span<const std::uint8_t> bytes) {
  auto bad = [](const char* what) {
    return unexpected(StorageError::corrupted(std::string("Allocator state: region tracker ") + what));
  };
  if (bytes.size() < 4) return bad("is truncated");
  const std::uint32_t n = load_le<std::uint32_t>(bytes.data());
  if (n != kOrders || bytes.size() < 4 + 4ULL * n) return bad("has an invalid order count");
  RegionTracker t;
  std::size_t start = 4 + 4ULL * n;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::size_t length = load_le<std::uint32_t>(bytes.data() + 4 + 4 * k);
    // `start` never passes the end of `bytes`, so the subtraction cannot wrap.
    if (length > bytes.size() - start) return bad("has invalid bitmap lengths");
    auto bm = PageBitmap::from_bytes(bytes.subspan(start, length));
    if (!bm) return unexpected(std::move(bm.error()));
    // `len()` answers from the first bitmap for all orders, so the lengths must agree.
    if (k > 0 && bm->len() != t.order_trackers_.front().len()) return bad("has trackers of different lengths");
    t.order_trackers_.push_back(std::move(*bm));
    start += length;
  }
  return t;
}

}  // namespace mosk::tree_store::page_store
