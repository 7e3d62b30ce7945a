// A running store with clients on several threads at once: per-blob commands for shared and for
// separate hashes while their entities start, stop idle, are pooled and reused; and a verified import of
// one blob with exports and observations of that blob running beside it. Every result is checked:
// what an export delivers verifies against the hash and equals the source, whatever the moment.
#include "corvane_blobs/store/fs/fs_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "corvane_blobs/store/fs/verified_items.h"
#include "fs_store_fixture.h"
#include "platform/async/join_handle.h"
#include "trellane/verified_decoder.h"
#include "support/async/drain.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace std::chrono_literals;
using namespace api::blobs;
using api::StoreClient;
using testing::encoder_items;
using testing::StoreRoot;
using testing::wire;
using trellane::ChunkRangeSet;
using trellane_file::testing::make_blob;
using trellane_file::testing::TestBlob;

constexpr const char* kConcurrencyTarget = "corvane_blobs::store::fs";

ChunkRangeSet set(std::vector<std::uint64_t> b) { return *ChunkRangeSet::from_boundaries(std::move(b)); }

// Starts a store on a fresh root, runs `body` with its client on an application runtime of 4 workers
// (the store runs on its own), then closes the store.
template <class Body>
void with_concurrent_store(Body body) {
  StoreRoot dir;
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 4}));
  rt->block_on([&]() -> asio::awaitable<void> {
    auto start = start_fs_store(dir.root());
    auto started = co_await std::move(start);
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto run = body(started->client);
    co_await std::move(run);
    { auto drop = std::move(started->client); }
    auto close = started->owner.close(10s);
    auto outcome = co_await std::move(close);
    EXPECT_EQ(outcome, CloseOutcome::Stopped);
  }());
}

using test_support::async::drain;

asio::awaitable<std::vector<EncodedItem>> export_of(StoreClient c, Hash hash, ChunkRangeSet ranges) {
  auto call = c.call_items(ExportTrellaneRequest{hash, std::move(ranges)}, 2);
  auto rx = co_await std::move(call);
  EXPECT_TRUE(rx.has_value());
  if (!rx) co_return std::vector<EncodedItem>{};
  auto items = drain(std::move(*rx));
  co_return co_await std::move(items);
}

// The first update of an observation (none: the stream ended at once).
asio::awaitable<std::optional<Bitfield>> first_observation(StoreClient c, Hash hash) {
  auto call = c.call_items(ObserveRequest{hash}, 2);
  auto rx = co_await std::move(call);
  EXPECT_TRUE(rx.has_value());
  if (!rx) co_return std::nullopt;
  auto recv = rx->recv();
  co_return co_await std::move(recv);
}

// Sends `items` to a verified import of `blob` and returns whether its reply was success.
asio::awaitable<bool> import_all(StoreClient c, const TestBlob& blob, std::vector<ContentItem> items) {
  auto call = c.call_updates(ImportTrellaneRequest{blob.hash, blob.size()}, 2);
  auto opened = co_await std::move(call);
  EXPECT_TRUE(opened.has_value());
  if (!opened) co_return false;
  for (auto& item : items) {
    auto send = opened->first.send(std::move(item));
    if (!co_await std::move(send)) co_return false;
  }
  { auto end = std::move(opened->first); }
  auto recv = opened->second.recv();
  auto reply = co_await std::move(recv);
  co_return reply.has_value() && reply->has_value();
}

// What one export of `ranges` of `blob` delivered, checked: the store sends only pieces that verify
// against the hash, equal to the source; a stream it cannot finish ends with its `Failed` item.
enum class Export { Absent, SizeUnknown, Partial, Whole, Wrong };
struct Checked {
  Export kind;
  std::string why;
};

Checked check_export(const std::vector<EncodedItem>& items, const TestBlob& blob, const ChunkRangeSet& ranges) {
  if (items.empty()) return {Export::SizeUnknown, ""};
  if (const auto* f = std::get_if<EncodedItem::Failed>(&items[0].value)) {
    if (items.size() == 1 && f->error.message().find("NotFound") != std::string::npos) return {Export::Absent, ""};
    return {Export::Wrong, "first item fails: " + f->error.message()};
  }
  const auto* size = std::get_if<EncodedItem::Size>(&items[0].value);
  if (size == nullptr || size->size != blob.size()) return {Export::Wrong, "no size or a wrong size first"};
  bool same = true;
  auto decoded = trellane::decode_ranges(wire(items), blob.hash.as_bytes(), ranges,
                                         [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                                           same = same && offset + bytes.size() <= blob.size() &&
                                                  std::equal(bytes.begin(), bytes.end(), blob.data.begin() +
                                                                                             static_cast<std::ptrdiff_t>(offset));
                                         });
  if (!same) return {Export::Wrong, "verified bytes differ from the source"};
  const bool finished = std::holds_alternative<EncodedItem::Finished>(items.back().value);
  const bool failed = std::holds_alternative<EncodedItem::Failed>(items.back().value);
  if (decoded && finished) return {Export::Whole, ""};
  if (decoded) return {Export::Wrong, "decodes but does not end with Finished"};
  const auto kind = decoded.error().kind();
  // The stream stopped short, and said so: a piece the store could not verify was not sent.
  if (failed && (kind == trellane::TreeDecodeKind::ParentNotFound || kind == trellane::TreeDecodeKind::LeafNotFound)) {
    return {Export::Partial, ""};
  }
  return {Export::Wrong, "does not verify: " + decoded.error().message()};
}

Hash unknown_hash(int client, int round) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(static_cast<std::uint8_t>(0xA0 + client));
  bytes[31] = static_cast<std::uint8_t>(round);
  return Hash(bytes);
}

// One client's work: a verified import of its own blob, then rounds of exports and observations of the
// two shared blobs, of its own one and of a hash the store never held (a new entity each time).
asio::awaitable<void> client_rounds(StoreClient c, int index, std::shared_ptr<const std::vector<TestBlob>> shared,
                                    std::shared_ptr<const TestBlob> own) {
  auto import = import_all(c, *own, encoder_items(*own, ChunkRangeSet::all()));
  auto imported = co_await std::move(import);
  EXPECT_TRUE(imported) << "client " << index;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("client " + std::to_string(index) + " round " + std::to_string(round));
    const TestBlob& s = (*shared)[static_cast<std::size_t>(round + index) % shared->size()];
    auto observing = first_observation(c, s.hash);
    auto seen = co_await std::move(observing);
    EXPECT_TRUE(seen && *seen == Bitfield(ChunkRangeSet::all(), s.size()));
    const auto ranges = round % 2 == 0 ? ChunkRangeSet::all() : set({3, 30});
    auto exporting = export_of(c, s.hash, ranges);
    auto items = co_await std::move(exporting);
    auto checked = check_export(items, s, ranges);
    EXPECT_EQ(checked.kind, Export::Whole) << checked.why;
    auto own_export = export_of(c, own->hash, ChunkRangeSet::all());
    auto own_items = co_await std::move(own_export);
    checked = check_export(own_items, *own, ChunkRangeSet::all());
    EXPECT_EQ(checked.kind, Export::Whole) << checked.why;
    auto absent_export = export_of(c, unknown_hash(index, round), ChunkRangeSet::all());
    auto absent = co_await std::move(absent_export);
    EXPECT_EQ(check_export(absent, *own, ChunkRangeSet::all()).kind, Export::Absent);
  }
}

TEST(StoreConcurrency, ClientsOnSeveralThreadsSendPerBlobCommandsForSharedAndOwnHashesWhileEntitiesComeAndGo) {
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  auto shared = std::make_shared<const std::vector<TestBlob>>(std::vector<TestBlob>{make_blob(40000, 1), make_blob(100000, 2)});
  constexpr int kClients = 4;
  std::vector<std::shared_ptr<const TestBlob>> own;
  for (int i = 0; i < kClients; ++i) {
    own.push_back(std::make_shared<const TestBlob>(make_blob(20000 + 1000 * static_cast<std::uint64_t>(i), 10 + i)));
  }
  with_concurrent_store([&](StoreClient c) -> asio::awaitable<void> {
    for (const auto& s : *shared) {
      auto import = import_all(c, s, encoder_items(s, ChunkRangeSet::all()));
      auto ok = co_await std::move(import);
      EXPECT_TRUE(ok);
    }
    std::vector<platform::async::JoinHandle<void>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(platform::async::spawn(client_rounds(c, i, shared, own[static_cast<std::size_t>(i)]),
                                               platform::async::Placement::spread()));
    }
    for (auto& client : clients) {
      auto join = client.join();
      auto joined = co_await std::move(join);
      EXPECT_TRUE(joined.has_value());
    }
    // Once the work has ended, every entity it used stops idle (and is pooled) before the store closes.
    std::vector<Hash> used;
    for (const auto& s : *shared) used.push_back(s.hash);
    for (const auto& o : own) used.push_back(o->hash);
    for (int i = 0; i < kClients; ++i) used.push_back(unknown_hash(i, 7));
    for (const auto& h : used) {
      EXPECT_TRUE(testing::wait_for_line(log, kConcurrencyTarget, "persist " + h.debug() + " due to Idle")) << h.debug();
    }
    // Afterwards the blobs are complete and export bit-exact.
    for (const auto& o : own) {
      auto exporting = export_of(c, o->hash, ChunkRangeSet::all());
      auto items = co_await std::move(exporting);
      EXPECT_EQ(check_export(items, *o, ChunkRangeSet::all()).kind, Export::Whole);
    }
  });
  EXPECT_FALSE(log.contains(platform::log::Level::Error, kEntityManagerTarget, ""));
}

// A verified import of one blob with exports and observations of it running beside it, through the
// store. The importer pauses after each batch it sent until the batch shows in an observation and an
// export round has begun since: exports meet the blob at every stage between absent and complete.
struct Pacing {
  std::atomic<int> written{0};   // batches the importer has seen recorded
  std::atomic<bool> done{false};  // the import's reply arrived
};

asio::awaitable<bool> paced_import(StoreClient c, std::shared_ptr<const TestBlob> blob, std::shared_ptr<Pacing> pacing,
                                   platform::async::Receiver<int> rounds) {
  auto observe = c.call_items(ObserveRequest{blob->hash}, 2);
  auto observed = co_await std::move(observe);
  if (!observed) co_return false;
  auto call = c.call_updates(ImportTrellaneRequest{blob->hash, blob->size()}, 1);
  auto opened = co_await std::move(call);
  if (!opened) co_return false;
  auto items = encoder_items(*blob, ChunkRangeSet::all());
  ChunkRangeSet sent;
  bool after_leaf = false;
  for (auto& item : items) {
    const bool parent = std::holds_alternative<ParentItem>(item);
    // A parent after a leaf makes the import write the leaves before it as one batch.
    const bool writes_batch = parent && after_leaf;
    if (const auto* leaf = std::get_if<LeafItem>(&item)) {
      sent.add(leaf->offset / 1024, (leaf->offset + leaf->data.size() + 1023) / 1024);
    }
    after_leaf = !parent;
    auto send = opened->first.send(std::move(item));
    if (!co_await std::move(send)) co_return false;
    if (!writes_batch) continue;
    // Wait until the batch is recorded, then until an export round began after that.
    for (;;) {
      auto recv = observed->recv();
      auto update = co_await std::move(recv);
      if (!update) co_return false;
      if (sent.is_subset_of(update->ranges())) break;
    }
    const int stage = ++pacing->written;
    for (;;) {
      auto recv = rounds.recv();
      auto started = co_await std::move(recv);
      if (!started) co_return false;
      if (*started >= stage) break;
    }
  }
  { auto end = std::move(opened->first); }
  auto recv = opened->second.recv();
  auto reply = co_await std::move(recv);
  pacing->done = true;
  co_return reply.has_value() && reply->has_value();
}

// Exports (all chunks, or a middle range) and observations of the blob until the import has ended, then
// one more round, which must find it complete. Returns how many exports met it part-written.
// Each round tells the importer, on `rounds`, how many batches were recorded when it began.
asio::awaitable<int> exporter(StoreClient c, std::shared_ptr<const TestBlob> blob, std::shared_ptr<Pacing> pacing,
                              ChunkRangeSet ranges, platform::async::Sender<int> rounds) {
  int partial = 0;
  Bitfield last_seen;
  for (;;) {
    const bool finished = pacing->done;
    const int stage = pacing->written;
    auto observing = first_observation(c, blob->hash);
    auto seen = co_await std::move(observing);
    EXPECT_TRUE(seen.has_value());
    if (seen) {
      // Only the import changes the blob: what an observation shows never shrinks.
      EXPECT_TRUE(last_seen.ranges().is_subset_of(seen->ranges())) << last_seen.to_string() << " then " << seen->to_string();
      last_seen = *seen;
    }
    auto exporting = export_of(c, blob->hash, ranges);
    auto items = co_await std::move(exporting);
    const auto checked = check_export(items, *blob, ranges);
    EXPECT_NE(checked.kind, Export::Wrong) << checked.why;
    if (checked.kind == Export::Partial) ++partial;
    if (finished) {
      EXPECT_EQ(checked.kind, Export::Whole);
      EXPECT_TRUE(seen && seen->is_complete());
      co_return partial;
    }
    (void)rounds.try_send(stage);
  }
}

TEST(StoreConcurrency, ExportsAndObservationsBesideAVerifiedImportOfTheSameBlobSeeOnlyVerifiedData) {
  auto blob = std::make_shared<const TestBlob>(make_blob(300000, 11));
  with_concurrent_store([&](StoreClient c) -> asio::awaitable<void> {
    auto [rounds_tx, rounds_rx] = platform::async::channel<int>(64);
    auto pacing = std::make_shared<Pacing>();
    auto whole = platform::async::spawn(exporter(c, blob, pacing, ChunkRangeSet::all(), rounds_tx),
                                        platform::async::Placement::spread());
    auto middle = platform::async::spawn(exporter(c, blob, pacing, set({100, 250}), std::move(rounds_tx)),
                                         platform::async::Placement::spread());
    auto import = platform::async::spawn(paced_import(c, blob, pacing, std::move(rounds_rx)), platform::async::Placement::spread());
    auto join_import = import.join();
    auto imported = co_await std::move(join_import);
    EXPECT_TRUE(imported.has_value() && *imported);
    int partial = 0;
    for (auto* e : {&whole, &middle}) {
      auto join = e->join();
      auto joined = co_await std::move(join);
      EXPECT_TRUE(joined.has_value());
      if (joined) partial += *joined;
    }
    // Between its batches the blob was exported part-written.
    EXPECT_GE(partial, 1);
    auto status_call = c.call_once(BlobStatusRequest{blob->hash});
    auto status = co_await std::move(status_call);
    EXPECT_TRUE(status && *status == BlobStatusReply{BlobStatusReply::Complete{blob->size()}});
    auto exporting = export_of(c, blob->hash, ChunkRangeSet::all());
    auto items = co_await std::move(exporting);
    std::vector<std::uint8_t> got(blob->size());
    auto decoded = trellane::decode_ranges(wire(items), blob->hash.as_bytes(), ChunkRangeSet::all(),
                                           [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                                             std::copy(bytes.begin(), bytes.end(), got.begin() + static_cast<std::ptrdiff_t>(offset));
                                           });
    EXPECT_TRUE(decoded && *decoded == blob->size());
    EXPECT_TRUE(got == blob->data);
  });
}

}  // namespace
}  // namespace corvane_blobs::store::fs
