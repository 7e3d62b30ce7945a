#include "corvane_blobs/store/fs/import/parallel_refills.h"

#include <chrono>

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/import/import_fixture.h"
#include "platform/async/blocking_pool.h"
#include "trellane/outboard.h"
#include "trellane/outboard_pass.h"

namespace corvane_blobs::store::fs::import {
namespace {

using namespace testing;
using platform::async::BlockingPool;
using platform::error::IoKind;

class ParallelRefillsTest : public ImportTest {
 protected:
  std::shared_ptr<BlobFile> file_of(const std::vector<std::uint8_t>& data) {
    const auto p = dir_ / "data";
    write_file(p, data);
    return *real_file_system().open(p, OpenOptions::read_only());
  }
  BlockingPool pool_{16, std::chrono::milliseconds(1000), nullptr, [] {}};
};

// Every refill's group values, fed to the tree pass in order, give the outboard and root of the
// one-thread pass: with no helper, with fewer refills than helpers, and with the ring wrapping many
// times (refills of one or two groups).
TEST_F(ParallelRefillsTest, TheValuesOfEveryRefillInOrderGiveTheTreeOfTheWholeFile) {
  struct Case {
    std::uint64_t size;
    std::uint64_t refill;
    std::size_t helpers;
  } cases[] = {
      {16385, 16384, 0},
      {16385, 16384, 3},
      {3 * 16384, 1 << 20, 7},
      {(1 << 20) + 5, 16384, 3},
      {(1 << 20) + 16384 * 3, 32768, 7},
      {(2 << 20) - 1, 32768, 1},
      {5 * (1 << 20) + 12345, 1 << 20, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " refill " + std::to_string(c.refill) + " helpers " +
                 std::to_string(c.helpers));
    const auto data = pattern(c.size, static_cast<std::uint32_t>(c.size + c.helpers));
    const auto expected = trellane::compute_outboard(data);
    auto file = file_of(data);
    ParallelRefills refills(*file, c.size, c.refill, c.helpers ? &pool_ : nullptr, c.helpers);
    ASSERT_EQ(refills.count(), (c.size + c.refill - 1) / c.refill);
    trellane::OutboardPass pass(c.size);
    std::vector<std::uint8_t> outboard(expected.outboard.size());
    std::vector<trellane::OutboardRecord> records;
    for (std::uint64_t i = 0; i < refills.count(); ++i) {
      auto values = refills.next();
      ASSERT_TRUE(values) << values.error().message();
      records.clear();
      pass.feed_values(std::min(c.refill, c.size - i * c.refill), *values, records);
      for (const auto& r : records) std::memcpy(outboard.data() + r.position, r.pair.data(), 64);
    }
    EXPECT_EQ(pass.finish(), expected.root);
    EXPECT_EQ(outboard, expected.outboard);
  }
}

// A file shorter than its size: the refills before its end come whole, the one it ends in fails as a
// one-thread read would, whichever thread read it.
TEST_F(ParallelRefillsTest, AFileShorterThanItsSizeFailsAtTheRefillItEndsIn) {
  auto file = file_of(pattern(600000));
  ParallelRefills refills(*file, 1 << 20, 65536, &pool_, 7);
  for (int i = 0; i < 9; ++i) {
    auto values = refills.next();
    ASSERT_TRUE(values) << i;
    EXPECT_EQ(values->size(), 4u);
  }
  auto at_end = refills.next();
  ASSERT_FALSE(at_end);
  EXPECT_EQ(at_end.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(at_end.error().message(), "failed to fill whole buffer");
}

// A caller that stops after the first refill: once the object is gone no helper touches the file,
// which is closed and freed right after (the sanitizer build sees any late read).
TEST_F(ParallelRefillsTest, NoHelperTouchesTheFileOnceTheReaderIsGone) {
  for (int round = 0; round < 20; ++round) {
    auto file = file_of(pattern(2 << 20, static_cast<std::uint32_t>(round)));
    {
      ParallelRefills refills(*file, 2 << 20, 16384, &pool_, 7);
      ASSERT_TRUE(refills.next());
    }
    file.reset();
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs::import
