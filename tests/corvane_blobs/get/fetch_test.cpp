// Fetch and resume through the real provider (serving from memory) into a real store: a collection
// of three files, the first fetch abandoned after about 40 % of the bytes, a second that reads exactly
// what is missing, a third that finds everything and sends nothing.
#include "corvane_blobs/get/fetch.h"

#include <gtest/gtest.h>

#include <optional>

#include "corvane_blobs/api/blobs/observe.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "corvane_blobs/format/collection.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "corvane_blobs/util/quic_pair.h"
#include "platform/async/join_handle.h"
#include "../provider/scripted_store.h"
#include "real_provider.h"
#include "../store/fs/fs_store_fixture.h"

namespace corvane_blobs::get {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::quic::driver::Connection;
using testing::Bytes;

using testing::handed_over;

// The bytes of `size` that the chunks of `ranges` cover.
std::uint64_t covered(const trellane::ChunkRangeSet& ranges, std::uint64_t size) {
  std::uint64_t n = 0;
  for (std::uint64_t chunk = 0; chunk * 1024 < size; ++chunk) {
    if (ranges.contains(chunk)) n += std::min<std::uint64_t>(1024, size - chunk * 1024);
  }
  return n;
}

TEST(Fetch, ResumesWhereTheStoreStoppedAndSendsNothingForCompleteContent) {
  auto held = std::make_shared<testing::ScriptedStore>();
  std::vector<Bytes> files = {testing::random_bytes(300'000, 1), testing::random_bytes(200'000, 2),
                              testing::random_bytes(100'000, 3)};
  std::vector<std::pair<std::string, format::Hash>> entries;
  for (std::size_t i = 0; i < files.size(); ++i) entries.emplace_back("f" + std::to_string(i), held->add(files[i]));
  const auto collection = format::Collection::from_entries(entries);
  const Bytes meta = collection.meta_bytes();
  const format::Hash meta_hash = held->add(meta);
  const Bytes root = collection.root_bytes(meta_hash);
  const format::Hash root_hash = held->add(root);
  std::vector<std::pair<format::Hash, std::uint64_t>> blobs = {{root_hash, root.size()}, {meta_hash, meta.size()}};
  std::uint64_t total = root.size() + meta.size();
  for (std::size_t i = 0; i < files.size(); ++i) {
    blobs.emplace_back(entries[i].second, files[i].size());
    total += files[i].size();
  }
  const format::HashAndFormat content{root_hash, format::ContentFormat::HashSeq};

  store::fs::testing::StoreRoot dir;
  testing::with_quic_pair([&](Connection client, Connection server) -> asio::awaitable<void> {
    testing::RealProvider provider(held, std::move(server));
    auto start = store::fs::start_fs_store(dir.root());
    auto started = co_await std::move(start);
    EXPECT_TRUE(started.has_value());
    if (started) {
      api::StoreClient store = started->client;
      // First fetch: abandoned once 40 % of the payload was reported.
      std::uint64_t seen = 0;
      {
        auto stream = fetch(store, handed_over(client), content).into_stream();
        for (;;) {
          auto next = stream.next();
          auto item = co_await std::move(next);
          if (!item) break;
          if (auto* p = std::get_if<GetProgressItem::Progress>(&item->value)) seen = p->payload_bytes_read;
          EXPECT_FALSE(std::holds_alternative<GetProgressItem::Done>(item->value));
          if (seen * 10 >= total * 4) break;
        }
      }
      EXPECT_GE(seen * 10, total * 4);
      // What the store holds now, blob by blob, once it has written what the abandoned import had
      // already handed over.
      auto idle = store.call_once(api::blobs::WaitIdleRequest{});
      (void)co_await std::move(idle);
      std::uint64_t have = 0;
      for (auto [hash, size] : blobs) {
        auto op = api::blobs::await_first_bitfield(store.observe(hash));
        auto st = co_await std::move(op);
        EXPECT_TRUE(st.has_value());
        if (st) have += covered(st->ranges(), size);
      }
      EXPECT_GT(have, 0u);
      EXPECT_LT(have, total);
      // Second fetch: exactly the missing payload.
      auto second = fetch(store, handed_over(client), content).complete();
      auto done = co_await std::move(second);
      EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().chain());
      if (done) { EXPECT_EQ(done->counters.payload_bytes_read, total - have); }
      for (std::size_t i = 0; i < files.size(); ++i) {
        auto op = api::blobs::read_blob_bytes(store, entries[i].second);
        auto got = co_await std::move(op);
        EXPECT_TRUE(got.has_value());
        if (got) { EXPECT_TRUE(Bytes(got->span().begin(), got->span().end()) == files[i]) << i; }
      }
      // Third fetch: nothing missing, nothing asked of the provider.
      const int exports = held->exports;
      auto third = fetch(store, handed_over(client), content).complete();
      auto nothing = co_await std::move(third);
      EXPECT_TRUE(nothing.has_value());
      if (nothing) { EXPECT_EQ(*nothing, Stats{}); }
      EXPECT_EQ(held->exports, exports);
      { api::StoreClient gone = std::move(store); }
      { auto drop = std::move(started->client); }
      auto close = started->owner.close(10s);
      (void)co_await std::move(close);
    }
    client.close(0, "done");
    auto stopping = provider.stop();
    co_await std::move(stopping);
  });
}

}  // namespace
}  // namespace corvane_blobs::get
