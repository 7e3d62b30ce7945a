// The running store's exit while an entity has work: the last client goes while a verified import
// still reads its item stream.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/fs_store.h"
#include "corvane_blobs/store/fs/trellane_file/bitfield_image.h"
#include "fs_store_fixture.h"
#include "platform/async/select.h"
#include "trellane_file/blob_fixture.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace std::chrono_literals;
using namespace api::blobs;
using testing::StoreRoot;
using trellane_file::testing::make_blob;

// A store task that tells the test when the main loop has begun its exit: the loop closes its
// internal commands first, then stops every entity.
struct ExitWatch {
  std::shared_ptr<platform::async::Sender<int>> began;

  asio::awaitable<void> operator()(std::shared_ptr<StoreContext> ctx) const { return run(began, std::move(ctx)); }

  static asio::awaitable<void> run(std::shared_ptr<platform::async::Sender<int>> began,
                                   std::shared_ptr<StoreContext> ctx) {
    auto internal = ctx->internal;
    ctx.reset();
    auto closed = internal.closed();
    auto wait = platform::async::select(closed);
    (void)co_await std::move(wait);
    auto tell = began->send(1);
    (void)co_await std::move(tell);
  }
};

TEST(StoreShutdown, TheLastClientGoingWhileAVerifiedImportRunsLetsItFinishAndItsEntityStopSoftly) {
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  StoreRoot dir;
  const auto blob = make_blob(100000);
  // The pairs and the first group (chunks [0, 16)), then a pair of the second group's subtree: a pair
  // after a leaf writes the batch before it.
  std::vector<ContentItem> items = trellane_file::testing::batch(blob, true, {0});
  auto [began_tx_, began_rx_] = platform::async::channel<int>(1);  // references: clang 14 cannot capture a structured binding
  auto& began_tx = began_tx_;
  auto& began_rx = began_rx_;
  FsStoreHooks hooks;
  hooks.tasks.push_back(ExitWatch{std::make_shared<platform::async::Sender<int>>(std::move(began_tx))});
  auto rt = testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto start = start_fs_store(dir.root(), std::move(hooks));
    auto started = co_await std::move(start);
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto client = std::move(started->client);
    auto observe_call = client.call_items(ObserveRequest{blob.hash}, 8);
    auto observed = co_await std::move(observe_call);
    auto import_call = client.call_updates(ImportTrellaneRequest{blob.hash, blob.size()}, 8);
    auto import = co_await std::move(import_call);
    EXPECT_TRUE(observed.has_value() && import.has_value());
    if (!observed || !import) co_return;
    auto [items_tx, reply_rx] = std::move(*import);
    for (auto& item : items) {
      auto send = items_tx.send(std::move(item));
      (void)co_await std::move(send);
    }
    ContentItem later_pair = trellane_file::testing::parent_items(blob).back();
    auto send = items_tx.send(std::move(later_pair));
    (void)co_await std::move(send);
    // The first batch is written once the observer sees chunks [0, 16).
    const Bitfield first_group(*ChunkRangeSet::from_boundaries({0, 16}), blob.size());
    for (bool seen = false; !seen;) {
      auto next = observed->recv();
      auto update = co_await std::move(next);
      EXPECT_TRUE(update.has_value());
      if (!update) co_return;
      seen = *update == first_group;
    }
    { auto observer_gone = std::move(*observed); }
    { auto last_client = std::move(client); }
    // The owner's close commits the metadata and releases the last client; the import still waits for
    // items, so the store cannot stop yet.
    auto first_close = started->owner.close(200ms);
    auto outcome = co_await std::move(first_close);
    EXPECT_EQ(outcome, CloseOutcome::StillRunning);
    auto exit_began = began_rx.recv();
    EXPECT_TRUE((co_await std::move(exit_began)).has_value());
    // The item stream ends: the import finishes, then its entity stops.
    { auto no_more = std::move(items_tx); }
    auto reply_wait = reply_rx.recv();
    auto reply = co_await std::move(reply_wait);
    EXPECT_TRUE(reply.has_value());  // answered, not dropped: the import ran to its end
    auto second_close = started->owner.close(10s);
    auto closed = co_await std::move(second_close);
    EXPECT_EQ(closed, CloseOutcome::Stopped);
  }());
  EXPECT_TRUE(log.contains(platform::log::Level::Trace, "corvane_blobs::store::fs",
                           "persist " + blob.hash.debug() + " due to Soft"));
  const StoreOptions options = StoreOptions::new_(dir.root());
  std::ifstream in(options.path.bitfield_file(blob.hash), std::ios::binary);
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(image.size(), 38u);
  EXPECT_EQ(image, trellane_file::encode_bitfield_image(Bitfield(*ChunkRangeSet::from_boundaries({0, 16}), 100000)));
}

}  // namespace
}  // namespace corvane_blobs::store::fs
