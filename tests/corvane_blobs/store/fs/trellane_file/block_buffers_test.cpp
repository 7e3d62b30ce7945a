#include "corvane_blobs/store/fs/trellane_file/block_buffers.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "corvane_blobs/util/bytes.h"

namespace corvane_blobs::store::fs::trellane_file {
namespace {

// A buffer seen through a view is never handed out again; once its last view goes, the next take
// gets it back with its bytes as they were (nothing zeroed), grown when asked for more.
TEST(BlockBuffers, ABufferComesBackOnlyOnceItsLastViewIsGone) {
  BlockBuffers buffers(4);
  auto first = buffers.take(100);
  ASSERT_EQ(first->size(), 100u);
  (*first)[7] = 0xAB;
  const auto* storage = first.get();
  ::corvane_blobs::util::Bytes view = ::corvane_blobs::util::Bytes(::corvane_blobs::util::Bytes::Buffer(std::move(first))).slice(5, 10);
  auto second = buffers.take(100);
  EXPECT_NE(second.get(), storage);
  second.reset();  // back on the shelf: now the one a take gets
  auto third = buffers.take(100);
  EXPECT_NE(third.get(), storage);
  EXPECT_EQ(view.span()[2], 0xAB);
  view = ::corvane_blobs::util::Bytes();
  EXPECT_EQ(buffers.kept(), 1u);
  auto again = buffers.take(200);
  EXPECT_EQ(again.get(), storage);
  ASSERT_EQ(again->size(), 200u);
  EXPECT_EQ((*again)[7], 0xAB);
  EXPECT_EQ((*again)[150], 0);
}

// However many are out at once, every buffer out is distinct; of those dropped only `max_kept` wait
// for reuse, and buffers dropped after the pool is gone are just freed.
TEST(BlockBuffers, KeepsAtMostItsLimitAndOutlivesNoBuffer) {
  std::vector<BlockBuffers::Buffer> out;
  {
    BlockBuffers buffers(3);
    std::set<const void*> seen;
    for (int i = 0; i < 6; ++i) {
      out.push_back(buffers.take(64));
      EXPECT_TRUE(seen.insert(out.back().get()).second);
    }
    out.resize(2);
    EXPECT_EQ(buffers.kept(), 3u);
    for (int i = 0; i < 3; ++i) out.push_back(buffers.take(64));
    EXPECT_EQ(buffers.kept(), 0u);
  }
  out.clear();  // would reach a freed shelf if the buffers did not share it
}

// Views dropped on other threads come back while the reader goes on taking: a buffer is never
// written while a view of it is still read (each view still shows the bytes it was given).
TEST(BlockBuffers, ViewsDroppedOnOtherThreadsAreReusedSafely) {
  BlockBuffers buffers(8);
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int round = 0; round < 200; ++round) {
    auto b = buffers.take(4096);
    std::fill(b->begin(), b->end(), static_cast<std::uint8_t>(round));
    ::corvane_blobs::util::Bytes view{::corvane_blobs::util::Bytes::Buffer(std::move(b))};
    readers.emplace_back([view = std::move(view), round, &wrong]() mutable {
      for (int pass = 0; pass < 20; ++pass) {
        for (auto byte : view.span()) {
          if (byte != static_cast<std::uint8_t>(round)) ++wrong;
        }
      }
      view = ::corvane_blobs::util::Bytes();
    });
    if (readers.size() == 4) {
      readers.front().join();
      readers.erase(readers.begin());
    }
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(buffers.kept(), 8u);
}

}  // namespace
}  // namespace corvane_blobs::store::fs::trellane_file
