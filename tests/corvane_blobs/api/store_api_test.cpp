// The blob API against a real file-system store on a fresh root directory.

#include "corvane_blobs/api/store_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/api/tags/tags.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "../store/fs/fs_store_fixture.h"

namespace corvane_blobs::api {
namespace {

using namespace std::chrono_literals;
using namespace blobs;
using store::fs::start_fs_store;
using store::fs::testing::StoreRoot;

#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                \
  }

// Every tag of the store, in name order.
asio::awaitable<std::vector<TagInfo>> list_tags(StoreClient client) {
  auto call = client.call_once(ListTagsRequest{});
  auto listed = co_await std::move(call);
  std::vector<TagInfo> out;
  if (!listed) co_return out;
  for (auto& item : *listed) {
    if (item) out.push_back(std::move(*item));
  }
  co_return out;
}

// Drops the store's client and closes it; the database is committed and closed after this.
asio::awaitable<void> close_store(store::fs::FsStore store) {
  { auto drop = std::move(store.client); }
  auto close = store.owner.close(10s);
  auto outcome = co_await std::move(close);
  EXPECT_EQ(outcome, store::fs::CloseOutcome::Stopped);
}

TEST(StoreApi, CreatedTagsHaveStoreChosenNamesAndOutliveTheStore) {
  StoreRoot dir;
  auto rt = store::fs::testing::app_runtime();
  const HashAndFormat value{Hash::of(std::vector<std::uint8_t>{1, 2, 3}), ContentFormat::HashSeq};
  std::vector<Tag> made;
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(started.has_value());
    {
      StoreClient client = started->client;
      for (int i = 0; i < 2; ++i) {
        auto create = client.create_tag(value);
        auto tag = co_await std::move(create);
        CO_ASSERT_TRUE(tag.has_value());
        EXPECT_EQ(tag->text().rfind("auto-", 0), 0u) << tag->text();
        made.push_back(*tag);
      }
      EXPECT_NE(made[0], made[1]);
    }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
  rt->block_on([&]() -> asio::awaitable<void> {
    auto again = co_await start_fs_store(dir.root());
    CO_ASSERT_TRUE(again.has_value());
    auto listing = list_tags(again->client);
    auto tags = co_await std::move(listing);
    CO_ASSERT_TRUE(tags.size() == 2);
    for (const auto& t : tags) EXPECT_EQ(t, (TagInfo{t.name, value.hash, value.format}));
    EXPECT_TRUE((tags[0].name == made[0] && tags[1].name == made[1]) ||
                (tags[0].name == made[1] && tags[1].name == made[0]));
    auto close = close_store(std::move(*again));
    co_await std::move(close);
  }());
}

}  // namespace
}  // namespace corvane_blobs::api
