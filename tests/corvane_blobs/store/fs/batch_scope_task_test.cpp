#include "corvane_blobs/store/fs/batch_scope_task.h"

#include <gtest/gtest.h>

#include "fs_store_fixture.h"

namespace corvane_blobs::store::fs {
namespace {

using api::blobs::BatchUpdate;
using format::HashAndFormat;
using platform::log::Level;

constexpr const char* kTarget = "corvane_blobs::store::fs";

HashAndFormat value_of(std::uint8_t b, format::ContentFormat f = format::ContentFormat::Raw) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return HashAndFormat{format::Hash(bytes), f};
}

struct Batch {
  api::Message<api::blobs::BatchRequest> message;
  platform::async::OneshotReceiver<::corvane_blobs::util::Scope> reply;
  platform::async::Sender<BatchUpdate> updates;
};

Batch new_batch() {
  auto [tx, rx] = platform::async::oneshot<::corvane_blobs::util::Scope>();
  auto [utx, urx] = platform::async::channel<BatchUpdate>(128);
  return Batch{{api::blobs::BatchRequest{}, std::move(tx), std::move(urx), {}}, std::move(rx), std::move(utx)};
}

std::size_t count(const test_support::CapturedLog& log, Level level, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : log.events()) n += e.level == level && e.message.rfind(prefix, 0) == 0;
  return n;
}

TEST(BatchScopeTask, AClosedUpdateStreamEndsTheBatchAfterTheIdAndClearsTheScope) {
  test_support::CapturedLog log("trace");
  auto rt = testing::app_runtime();
  auto [itx, irx] = platform::async::channel<StoreInternalCommand>(4);
  auto batch = new_batch();
  { auto drop = std::move(batch.updates); }
  rt->block_on(batch_scope_task(std::move(batch.message), ::corvane_blobs::util::Scope{1}, std::make_shared<::corvane_blobs::util::TempTagScope>(), itx));
  auto id = batch.reply.try_recv();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->id, 1u);
  auto clear = irx.try_recv();
  ASSERT_TRUE(clear.has_value());
  ASSERT_TRUE(std::holds_alternative<ClearScope>(*clear));
  EXPECT_EQ(std::get<ClearScope>(*clear).scope, ::corvane_blobs::util::Scope{1});
  EXPECT_TRUE(log.contains(Level::Trace, kTarget, "created scope 1"));
  EXPECT_EQ(count(log, Level::Error, ""), 0u);
}

TEST(BatchScopeTask, ARequesterGoneBeforeTheIdFailsTheBatchAndStillClearsTheScope) {
  test_support::CapturedLog log("trace");
  auto rt = testing::app_runtime();
  auto [itx, irx] = platform::async::channel<StoreInternalCommand>(4);
  auto batch = new_batch();
  { auto drop = std::move(batch.reply); }
  rt->block_on(batch_scope_task(std::move(batch.message), ::corvane_blobs::util::Scope{4}, std::make_shared<::corvane_blobs::util::TempTagScope>(), itx));
  EXPECT_TRUE(log.contains(Level::Trace, kTarget, "created scope 4"));
  EXPECT_EQ(count(log, Level::Error, "batch failed: "), 1u);
  auto clear = irx.try_recv();
  ASSERT_TRUE(clear.has_value());
  EXPECT_EQ(std::get<ClearScope>(*clear).scope, ::corvane_blobs::util::Scope{4});
}

TEST(BatchScopeTask, UpdatesReleaseCountsOfTheScopeAndKeepAliveChangesNothing) {
  test_support::CapturedLog log("corvane_blobs::util::temp_tag=warn");
  auto rt = testing::app_runtime();
  auto [itx, irx] = platform::async::channel<StoreInternalCommand>(4);
  auto counters = std::make_shared<::corvane_blobs::util::TempTagScope>();
  const HashAndFormat kept = value_of(1);
  const HashAndFormat released = value_of(2);
  const HashAndFormat other_format = value_of(2, format::ContentFormat::HashSeq);
  ::corvane_blobs::util::temp_tag_create(*counters, kept);
  ::corvane_blobs::util::temp_tag_create(*counters, released);
  ::corvane_blobs::util::temp_tag_create(*counters, other_format);
  auto batch = new_batch();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(batch.updates.try_send(BatchUpdate{BatchUpdate::KeepAlive{}}));
  // Released once: its raw count goes; again: the hash-sequence count of the hash keeps the entry, so
  // no warning; a value never counted warns and changes nothing.
  ASSERT_TRUE(batch.updates.try_send(BatchUpdate{BatchUpdate::ReleaseTag{released}}));
  ASSERT_TRUE(batch.updates.try_send(BatchUpdate{BatchUpdate::ReleaseTag{released}}));
  ASSERT_TRUE(batch.updates.try_send(BatchUpdate{BatchUpdate::ReleaseTag{value_of(9)}}));
  { auto drop = std::move(batch.updates); }
  rt->block_on(batch_scope_task(std::move(batch.message), ::corvane_blobs::util::Scope{2}, counters, itx));
  const auto map = counters->counters();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(kept.hash), (::corvane_blobs::util::TempCounters{1, 0}));
  EXPECT_EQ(map.at(released.hash), (::corvane_blobs::util::TempCounters{0, 1}));
  EXPECT_EQ(count(log, Level::Warn, "Decrementing non-existent temp tag"), 1u);
  EXPECT_TRUE(irx.try_recv().has_value());
}

}  // namespace
}  // namespace corvane_blobs::store::fs
