// The batch work the driver shares with its opening helper: with two batches started at once, every
// item is done exactly once, by the helper or by the owner, and the owner sees which.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/quic/driver/two_ended_work.h"

namespace platform::quic::driver::detail {
namespace {

// One batch's items: how often each was done, and by whom. Items whose index is a multiple of 7
// fail on the helper, so the owner must do them.
struct Items {
  std::array<std::atomic<int>, TwoEndedWork::kMaxItems> by_helper{};
  std::array<int, TwoEndedWork::kMaxItems> by_owner{};
  std::size_t count = 0;

  static bool work(void* self, std::size_t i) {
    if (i % 7 == 0) return false;
    static_cast<Items*>(self)->by_helper[i].fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

TEST(QuicTwoEndedWork, EachItemOfOverlappingBatchesIsDoneOnceByTheHelperOrTheOwner) {
  constexpr int kBatches = 3000;
  std::vector<Items> items(kBatches);
  std::size_t helped = 0;
  {
    TwoEndedWork work("kestrune-test");
    struct Started {
      int batch;
      int slot;
    };
    std::vector<Started> open;  // started and not ended, oldest first
    auto finish = [&](const Started& s) {
      Items& it = items[static_cast<std::size_t>(s.batch)];
      for (std::size_t i = 0; i < it.count; ++i) {
        if (work.take(s.slot, i)) {
          EXPECT_NE(i % 7, 0u) << "a failed item reported done";
          ++helped;
        } else {
          ++it.by_owner[i];
        }
      }
      work.end_batch(s.slot);
    };
    for (int b = 0; b < kBatches; ++b) {
      Items& it = items[static_cast<std::size_t>(b)];
      it.count = 1 + static_cast<std::size_t>(b) % TwoEndedWork::kMaxItems;
      const int slot = work.start(it.count, &Items::work, &it);
      if (slot < 0) {
        // No slot free: the owner does the whole batch itself.
        for (std::size_t i = 0; i < it.count; ++i) ++it.by_owner[i];
      } else {
        open.push_back({b, slot});
      }
      // The owner keeps one batch started ahead of the one it works through.
      if (open.size() == 2) {
        finish(open.front());
        open.erase(open.begin());
      }
    }
    for (const Started& s : open) finish(s);
  }  // the helper has ended: its counts are final

  for (int b = 0; b < kBatches; ++b) {
    const Items& it = items[static_cast<std::size_t>(b)];
    for (std::size_t i = 0; i < it.count; ++i)
      ASSERT_EQ(it.by_helper[i].load() + it.by_owner[i], 1) << "batch " << b << " item " << i;
    for (std::size_t i = it.count; i < TwoEndedWork::kMaxItems; ++i)
      ASSERT_EQ(it.by_helper[i].load() + it.by_owner[i], 0) << "batch " << b << " item " << i << " beyond the batch";
  }
  // Whether the helper got to any item depends on the scheduler; what it did was counted above.
  RecordProperty("items_by_helper", static_cast<int>(helped));
}

}  // namespace
}  // namespace platform::quic::driver::detail
