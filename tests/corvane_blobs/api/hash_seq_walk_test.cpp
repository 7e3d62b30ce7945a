// Walks of hash sequences held by a real store, read from its verified exports.

#include "corvane_blobs/api/hash_seq/walk.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "real_store_fixture.h"

namespace corvane_blobs::api {
namespace {

using namespace testing;
using blobs::ChunkRangeSet;
using blobs::Hash;
using store::fs::start_fs_store;
using store::fs::testing::StoreRoot;

// What a walk produced: the pairs in order, then its errors (each after the pairs before it).
struct Walked {
  std::vector<HashSeqEntry> entries;
  std::vector<std::pair<std::size_t, HashSeqWalkError>> errors;  // (entries seen before, error)
};

asio::awaitable<Walked> walk_all(StoreClient client, Hash hash, ChunkRangeSet ranges) {
  HashSeqWalk walk = walk_hash_sequence(client.export_trellane(blobs::ExportTrellaneRequest{hash, std::move(ranges)}, 32));
  Walked out;
  for (;;) {
    auto step = walk.next();
    auto item = co_await std::move(step);
    if (!item) break;
    if (*item) {
      out.entries.push_back(**item);
    } else {
      out.errors.emplace_back(out.entries.size(), std::move(item->error()));
    }
  }
  co_return out;
}

Hash hash_at(const std::vector<std::uint8_t>& bytes, std::size_t i) {
  std::array<std::uint8_t, 32> h;
  std::memcpy(h.data(), bytes.data() + i * 32, 32);
  return Hash(h);
}

TEST(HashSeqWalk, YieldsAbsoluteIndexesPerLeafAndReportsBadLeavesAndCutStreams) {
  StoreRoot dir, part_dir;
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto full = co_await start_fs_store(dir.root());
    auto part = co_await start_fs_store(part_dir.root());
    CO_ASSERT_TRUE(full.has_value() && part.has_value());
    StoreClient client = full->client;
    const auto empty = content(0, 0), odd = content(33, 1), long_odd = content(16385, 2), three = content(3 * 16384 + 64, 3);
    std::vector<blobs::TempTag> keep;
    for (const auto* data : {&empty, &odd, &long_odd, &three}) {
      auto imp = import_whole(client, *data);
      auto tag = co_await std::move(imp);
      CO_ASSERT_TRUE(tag.has_value());
      keep.push_back(std::move(*tag));
    }

    // 0 bytes: a valid, empty sequence.
    auto w0 = walk_all(client, Hash::of(empty), ChunkRangeSet::all());
    auto r0 = co_await std::move(w0);
    EXPECT_TRUE(r0.entries.empty());
    EXPECT_TRUE(r0.errors.empty());

    // 33 bytes: one leaf, one error and nothing else.
    auto w1 = walk_all(client, Hash::of(odd), ChunkRangeSet::all());
    auto r1 = co_await std::move(w1);
    EXPECT_TRUE(r1.entries.empty());
    CO_ASSERT_TRUE(r1.errors.size() == 1);
    EXPECT_EQ(r1.errors[0].second.kind(), HashSeqWalkErrorKind::InvalidHashSeq);
    EXPECT_EQ(r1.errors[0].second.display(), "invalid hash sequence");

    // 16,385 bytes: the 512 hashes of the first leaf, then the second leaf's error.
    auto w2 = walk_all(client, Hash::of(long_odd), ChunkRangeSet::all());
    auto r2 = co_await std::move(w2);
    CO_ASSERT_TRUE(r2.entries.size() == 512);
    for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(r2.entries[i], (HashSeqEntry{i, hash_at(long_odd, i)}));
    CO_ASSERT_TRUE(r2.errors.size() == 1);
    EXPECT_EQ(r2.errors[0].first, 512u);
    EXPECT_EQ(r2.errors[0].second.kind(), HashSeqWalkErrorKind::InvalidHashSeq);

    // An export from chunk group 2 on: indexes are the entries' own, from 1024.
    auto w3 = walk_all(client, Hash::of(three), ChunkRangeSet::from(32));
    auto r3 = co_await std::move(w3);
    EXPECT_TRUE(r3.errors.empty());
    CO_ASSERT_TRUE(r3.entries.size() == 514);
    EXPECT_EQ(r3.entries.front(), (HashSeqEntry{1024, hash_at(three, 1024)}));
    EXPECT_EQ(r3.entries.back(), (HashSeqEntry{1537, hash_at(three, 1537)}));

    // A blob the store does not hold: the store's not-found failure, which the walk tells apart.
    auto w4 = walk_all(client, Hash::of(content(64, 9)), ChunkRangeSet::all());
    auto r4 = co_await std::move(w4);
    EXPECT_TRUE(r4.entries.empty());
    CO_ASSERT_TRUE(r4.errors.size() == 1);
    EXPECT_EQ(r4.errors[0].second.kind(), HashSeqWalkErrorKind::Export);
    EXPECT_TRUE(r4.errors[0].second.is_root_absent());

    // A root still being received: the store fails the export, and the walk passes that on (not as
    // an absent root).
    StoreClient other = part->client;
    auto copy = copy_ranges(client, other, Hash::of(three), three.size(), ChunkRangeSet::range(0, 16));
    CO_ASSERT_TRUE(co_await std::move(copy));
    auto w5 = walk_all(other, Hash::of(three), ChunkRangeSet::all());
    auto r5 = co_await std::move(w5);
    CO_ASSERT_TRUE(r5.errors.size() == 1);
    EXPECT_EQ(r5.errors.back().second.kind(), HashSeqWalkErrorKind::Export);
    EXPECT_FALSE(r5.errors.back().second.is_root_absent());

    keep.clear();
    { auto drop = std::move(client); }
    { auto drop = std::move(other); }
    auto c1 = close_store(std::move(*full));
    co_await std::move(c1);
    auto c2 = close_store(std::move(*part));
    co_await std::move(c2);
  }());
}

// Serves one export from a scripted store: sends `items` and closes the stream.
asio::awaitable<void> serve_export(platform::async::Receiver<StoreMessage>& inbox, std::vector<blobs::EncodedItem> items) {
  auto recv = inbox.recv();
  auto m = co_await std::move(recv);
  if (!m || !std::holds_alternative<Message<blobs::ExportTrellaneRequest>>(*m)) {
    ADD_FAILURE() << "expected an export";
    co_return;
  }
  auto tx = std::move(std::get<Message<blobs::ExportTrellaneRequest>>(*m).tx);
  for (auto& item : items) {
    auto send = tx.send(std::move(item));
    if (!co_await std::move(send)) co_return;
  }
}

TEST(HashSeqWalk, AStreamThatEndsWithoutFinishedEndsInAnError) {
  const auto leaf = content(64, 4);
  const blobs::EncodedItem size{blobs::EncodedItem::Size{64}};
  const blobs::EncodedItem data{blobs::EncodedItem::Leaf{0, blobs::Bytes(leaf)}};
  const blobs::EncodedItem finished{blobs::EncodedItem::Finished{}};
  struct Case {
    const char* what;
    std::vector<blobs::EncodedItem> items;
    std::size_t entries;
    bool end_error;
  } cases[] = {
      {"whole", {size, data, finished}, 2, false},
      {"cut after the leaf", {size, data}, 2, true},
      {"nothing at all", {}, 0, true},
  };
  auto rt = store::fs::testing::app_runtime();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [client_, inbox_] = StoreClient::local();  // references: clang 14 cannot capture a structured binding
    auto& client = client_;
    auto& inbox = inbox_;
    rt->block_on([&]() -> asio::awaitable<void> {
      auto serving = serve_export(inbox, c.items);
      auto walking = walk_all(client, Hash::of(leaf), ChunkRangeSet::all());
      // The export is asked for at the walk's first step; serve it beside the walk.
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, std::move(serving), asio::detached);
      auto r = co_await std::move(walking);
      EXPECT_EQ(r.entries.size(), c.entries);
      EXPECT_EQ(r.errors.size(), c.end_error ? 1u : 0u);
      if (c.end_error && !r.errors.empty()) {
        EXPECT_EQ(r.errors[0].second.kind(), HashSeqWalkErrorKind::EndOfStream);
        EXPECT_EQ(r.errors[0].second.display(), "unexpected end of stream");
      }
    }());
  }
}

TEST(HashSeqWalk, AStoppedStoreGivesOneExportErrorAndTheEnd) {
  auto [client_, inbox_] = StoreClient::local();  // references: clang 14 cannot capture a structured binding
  auto& client = client_;
  auto& inbox = inbox_;
  { auto drop = std::move(inbox); }
  auto rt = store::fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto w = walk_all(client, Hash::of(content(32, 1)), ChunkRangeSet::all());
    auto r = co_await std::move(w);
    EXPECT_TRUE(r.entries.empty());
    CO_ASSERT_TRUE(r.errors.size() == 1);
    EXPECT_EQ(r.errors[0].second.kind(), HashSeqWalkErrorKind::Export);
    EXPECT_FALSE(r.errors[0].second.is_root_absent());
  }());
}

}  // namespace
}  // namespace corvane_blobs::api
