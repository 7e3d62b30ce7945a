// Verified export, verified import and observation of one blob, run as the entity command bodies on a
// real metadata actor and real files.
#include "corvane_blobs/store/fs/export_trellane.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>

#include "corvane_blobs/store/fs/import_trellane.h"
#include "corvane_blobs/store/fs/observe_blob.h"
#include "corvane_blobs/store/fs/store_fixture.h"
#include "corvane_blobs/store/fs/trellane_file/bitfield_image.h"
#include "corvane_blobs/store/fs/verified_items.h"
#include "support/log/captured_log.h"
#include "trellane/verified_decoder.h"

namespace corvane_blobs::store::fs {
namespace {

using api::blobs::Bitfield;
using api::blobs::ContentItem;
using api::blobs::EncodedItem;
using trellane::ChunkRangeSet;
using testing::batch;
using testing::content_of;
using testing::encoder_items;
using testing::wire;
using testing::make_blob;
using testing::received;
using testing::TestBlob;

// Boundaries open and close ranges in turn, and a last one without a partner runs on: {16, 20} is
// chunks 16 to 19, {0} is everything, {} is nothing. They must increase, as the result is
// dereferenced unchecked.
ChunkRangeSet set(std::vector<std::uint64_t> b) { return *ChunkRangeSet::from_boundaries(std::move(b)); }

std::vector<std::uint64_t> all_groups(const TestBlob& b) {
  std::vector<std::uint64_t> g(b.groups());
  for (std::uint64_t i = 0; i < g.size(); ++i) g[i] = i;
  return g;
}

// "S(102400) P(63) L(0,16384) Done" / "... Err(LeafHashMismatch(ChunkNum(48)))".
std::string describe(const std::vector<EncodedItem>& items) {
  std::ostringstream out;
  for (const auto& item : items) {
    // The position is not above 0 before the first item, so blanks go only between items.
    if (out.tellp() > 0) out << ' ';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // An item kind without a branch here would still compile and print nothing but its
          // blank.
          if constexpr (std::is_same_v<V, EncodedItem::Size>) out << "S(" << v.size << ")";
          if constexpr (std::is_same_v<V, EncodedItem::Parent>) out << "P(" << v.node.value << ")";
          if constexpr (std::is_same_v<V, EncodedItem::Leaf>) out << "L(" << v.offset << "," << v.data.size() << ")";
          if constexpr (std::is_same_v<V, EncodedItem::Failed>) out << "Err(" << v.error.message() << ")";
          if constexpr (std::is_same_v<V, EncodedItem::Finished>) out << "Done";
        },
        item.value);
  }
  return out.str();
}

// A test store whose batch writes, exports and imports are wrapped in calls that block until the
// work is done. It is no gtest fixture itself, so a test can hold a second one beside its own,
// which it must start and stop by hand.
class VerifiedStore : public testing::TestStore {
 public:
  // Stores `blob` complete in one batch.
  void store(const TestBlob& blob) { store_groups(blob, all_groups(blob)); }
  // Stores every pair of `blob` and the given groups, then lets the entity stop.
  void store_groups(const TestBlob& blob, std::vector<std::uint64_t> groups) {
    // The order is load, write, stop hook: the hook lets a later handle pick up the blob's state
    // once this one is dropped. Calls for the same blob add up, so groups stored earlier stay.
    auto h = handle();
    load(h, blob.hash);
    write_groups(h, blob, std::move(groups));
    entity_stop_hook(blob.hash, *h, dir_.ctx(blob.hash), EntityStopCause::Soft);
  }
  // Writes every pair of `blob` and the given groups through `h`.
  void write_groups(const std::shared_ptr<BlobFileHandle>& h, const TestBlob& blob, std::vector<std::uint64_t> groups) {
    // Every parent pair goes along in each call, so a group left out later fails on its data and
    // not on a missing hash.
    auto items = trellane_file::testing::parent_items(blob);
    ChunkRangeSet chunks;
    for (auto g : groups) {
      items.emplace_back(trellane_file::testing::leaf_item(blob, g));
      // A group is 16 chunks, and the last is cut at the chunk count, rounded up: 102400 bytes are
      // 100 chunks, so group 6 adds 96 to 100. The bitfield must claim just the chunks whose
      // leaves are in the batch.
      chunks.add(g * 16, std::min<std::uint64_t>(g * 16 + 16, (blob.size() + 1023) / 1024));
    }
    auto ok = run(write_batch(h, dir_.ctx(blob.hash), *db_, std::move(items), Bitfield(chunks, blob.size())));
    ASSERT_TRUE(ok) << ok.error().message();
  }

  // Runs one export on a new handle and returns what it sent. The items are collected before the
  // task is joined: a full channel makes the export wait in its send, so joining first could hang.
  // Collecting ends when the export lets go of the only sender.
  std::vector<EncodedItem> export_items(const Hash& hash, ChunkRangeSet ranges, std::size_t capacity = 32) {
    auto [tx, rx] = platform::async::channel<EncodedItem>(capacity);
    auto task = platform::async::spawn(
        *rt_, encode_verified_ranges(handle(), dir_.ctx(hash), *db_, {hash, std::move(ranges)}, std::move(tx)));
    auto items = run(collect(std::move(rx)));
    run(join(std::move(task)));
    return items;
  }
  template <class T>
  static asio::awaitable<std::vector<T>> collect(platform::async::Receiver<T> rx) {
    std::vector<T> out;
    for (;;) {
      auto next = rx.recv();
      auto item = co_await std::move(next);
      if (!item) co_return out;
      out.push_back(std::move(*item));
    }
  }

  // Feeds `items` to an import into `h` and returns its reply ("no reply" when none came; with
  // `drop_reply` the reply receiver is gone before the first item).
  IoResult<void> import_items(const std::shared_ptr<BlobFileHandle>& h, const Hash& hash, std::uint64_t size,
                              std::vector<ContentItem> items, bool drop_reply = false) {
    auto [tx, rx] = platform::async::channel<ContentItem>(32);
    auto [reply_tx, reply_rx] = platform::async::oneshot<IoResult<void>>();
    auto task = platform::async::spawn(
        *rt_, import_trellane(h, dir_.ctx(hash), *db_, {hash, size}, std::move(rx), std::move(reply_tx)));
    // Held in an optional so that the receiver can be destroyed while the import is already
    // running but has not been fed.
    std::optional<platform::async::OneshotReceiver<IoResult<void>>> reply(std::move(reply_rx));
    if (drop_reply) reply.reset();
    // The sender is moved away, so the channel closes after the last item and the import sees the
    // end of its stream.
    run(feed(std::move(tx), std::move(items)));
    run(join(std::move(task)));
    // With the receiver dropped, this success says nothing about the import; the caller has to
    // look at the store.
    if (!reply) return {};
    // The import has been joined, so a reply is either there by now or will not come: no waiting
    // is needed.
    auto got = reply->try_recv();
    if (!got) return platform::error::unexpected(platform::error::IoError(platform::error::IoKind::Other, "no reply"));
    return std::move(*got);
  }
  // Owns its sender: a moved one closes the channel at the end, while a copy leaves it open for
  // later items. It stops once a send reports that the receiver is gone, so an import that fails
  // early does not hold it up.
  static asio::awaitable<void> feed(platform::async::Sender<ContentItem> tx, std::vector<ContentItem> items) {
    for (auto& item : items) {
      auto send = tx.send(std::move(item));
      if (!co_await std::move(send)) co_return;
    }
  }
};

class VerifiedDataTest : public ::testing::Test, public VerifiedStore {
 public:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }
};

// The expected strings fix the order: a parent pair comes before what lies below it. A group
// requested whole goes out as one leaf without inner parents; one requested in part is split into
// 1024-byte leaves, and the parents inside it print as P(0).
TEST_F(VerifiedDataTest, ExportSendsExactlyTheItemsOfTheRequestedRanges) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> ranges;
    const char* want;
    std::size_t wire_size;  // 0: not checked
  };
  // On the wire the size takes 8 bytes, a parent pair 64 and a leaf its data: 8 + 6 * 64 + 102400
  // = 102792, and 8 + 3 * 64 + 4096 = 4296. Ranges wholly past the end still send the last chunk:
  // 200 to 299 of a 100-chunk blob gives chunk 99, at 99 * 1024 = 101376. Empty ranges send the
  // size alone.
  const Case cases[] = {
      {102400, {0},
       "S(102400) P(63) P(31) P(15) L(0,16384) L(16384,16384) P(47) L(32768,16384) L(49152,16384) P(95) P(79) "
       "L(65536,16384) L(81920,16384) L(98304,4096) Done",
       102792},
      {81920, {0},
       "S(81920) P(63) P(31) P(15) L(0,16384) L(16384,16384) P(47) L(32768,16384) L(49152,16384) L(65536,16384) Done",
       0},
      {32768, {16, 20}, "S(32768) P(15) P(0) P(0) L(16384,1024) L(17408,1024) L(18432,1024) L(19456,1024) Done", 4296},
      {10240, {20, 30}, "S(10240) P(0) P(0) L(9216,1024) Done", 1160},
      {10240, {0, 20}, "S(10240) L(0,10240) Done", 0},
      {10240, {0, 9},
       "S(10240) P(0) L(0,1024) L(1024,1024) L(2048,1024) L(3072,1024) L(4096,1024) L(5120,1024) L(6144,1024) "
       "L(7168,1024) P(0) L(8192,1024) Done",
       0},
      {102400, {200, 300}, "S(102400) P(63) P(95) P(0) P(0) L(101376,1024) Done", 0},
      {0, {0}, "S(0) L(0,0) Done", 8},
      {0, {}, "S(0) Done", 8},
      {5000, {}, "S(5000) Done", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto blob = make_blob(c.size, static_cast<std::uint8_t>(c.size % 251));
    // The empty blob is exported without having been stored.
    if (c.size > 0) store(blob);
    const auto items = export_items(blob.hash, set(c.ranges));
    EXPECT_EQ(describe(items), c.want);
    const auto bytes = wire(items);
    if (c.wire_size != 0) {
      EXPECT_EQ(bytes.size(), c.wire_size);
    }
    // The strings show only order and lengths; decoding with the same ranges checks the hashes and
    // data against the blob's root.
    auto decoded = trellane::decode_ranges(bytes, blob.hash.as_bytes(), set(c.ranges), [](auto, auto) {});
    EXPECT_TRUE(decoded) << decoded.error().message();
  }
}

// Data blocks are read into buffers that come back once their groups are dropped: a group goes out
// with its own bytes whether the receiver drops each group at once (the buffers go round) or keeps
// every one to the end (none comes back).
TEST_F(VerifiedDataTest, GroupsOfManyBlocksKeepTheirBytesWhetherDroppedAtOnceOrKept) {
  const auto blob = make_blob(5 * 256 * 1024 + 3000, 13);  // six blocks of data, the last short
  store(blob);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "dropped at once");
    // Two slots keep the export waiting for the reader, so groups dropped at once can give their
    // buffers back while later blocks are still to be read.
    auto [tx, rx] = platform::async::channel<EncodedItem>(2);
    auto task = platform::async::spawn(
        *rt_, encode_verified_ranges(handle(), dir_.ctx(blob.hash), *db_, {blob.hash, set({0})}, std::move(tx)));
    std::vector<EncodedItem> kept;
    std::uint64_t checked = 0;
    const auto check = [&](const EncodedItem::Leaf& leaf) {
      // Keeps the comparison below inside the blob; a failure leaves only this lambda, not the
      // test.
      ASSERT_LE(leaf.offset + leaf.data.size(), blob.size());
      EXPECT_TRUE(std::equal(leaf.data.span().begin(), leaf.data.span().end(), blob.data.begin() + leaf.offset))
          << "group at " << leaf.offset;
      checked += leaf.data.size();
    };
    for (;;) {
      auto item = run(rx.recv());
      if (!item) break;
      // The item dies at the end of this pass and lets go of its bytes, so it has to be checked
      // here unless it is kept.
      if (const auto* leaf = std::get_if<EncodedItem::Leaf>(&item->value); leaf && !keep) check(*leaf);
      if (keep) kept.push_back(std::move(*item));
    }
    run(join(std::move(task)));
    for (const auto& item : kept) {
      if (const auto* leaf = std::get_if<EncodedItem::Leaf>(&item.value)) check(*leaf);
    }
    // The sum shows lost groups, which comparing those that arrived would not.
    EXPECT_EQ(checked, blob.size());
    if (keep) {
      EXPECT_TRUE(trellane::decode_ranges(wire(kept), blob.hash.as_bytes(), set({0}), [](auto, auto) {}));
    }
  }
}

// The ranges ask for chunks 0 to 9 and 40 to 49. Chunks 40 to 47 belong to group 2, which is
// stored; 48 and 49 belong to group 3, which is not. All parent pairs are there, so P(47) still
// goes out, and the export fails only at group 3's data, after sending everything before it.
TEST_F(VerifiedDataTest, ExportOfAPartialBlobEndsAtTheFirstGroupThatDoesNotVerify) {
  const char* prefix =
      "S(102400) P(63) P(31) P(15) P(0) L(0,1024) L(1024,1024) L(2048,1024) L(3072,1024) L(4096,1024) L(5120,1024) "
      "L(6144,1024) L(7168,1024) P(0) P(0) L(8192,1024) L(9216,1024) P(47) P(0) L(40960,1024) L(41984,1024) "
      "L(43008,1024) L(44032,1024) L(45056,1024) L(46080,1024) L(47104,1024) L(48128,1024) Err(";
  const auto blob = make_blob(102400);
  {
    SCOPED_TRACE("data ends before group 3");
    // Three groups are 49152 bytes, just where group 3 begins, so reading it meets the end of the
    // file.
    store_groups(blob, {0, 1, 2});
    EXPECT_EQ(describe(export_items(blob.hash, set({0, 10, 40, 50}))),
              std::string(prefix) + "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }))");
  }
  {
    SCOPED_TRACE("group 3 reads as zeros");
    // Group 4 joins the three already stored. It starts at byte 65536, so group 3 is now a hole
    // inside the file, and its zeros fail the hash at chunk 48.
    store_groups(blob, {4});
    EXPECT_EQ(describe(export_items(blob.hash, set({0, 10, 40, 50}))),
              std::string(prefix) + "LeafHashMismatch(ChunkNum(48)))");
  }
}

TEST_F(VerifiedDataTest, ExportOfWhatCannotBeExported) {
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  // Unknown: one error item.
  const auto unknown = make_blob(3000, 9);
  auto items = export_items(unknown.hash, set({0}));
  // The failure stands alone: not even a size goes out before it.
  ASSERT_EQ(items.size(), 1u);
  const auto& failed = std::get<EncodedItem::Failed>(items[0].value);
  EXPECT_EQ(failed.error.kind(), trellane::TreeEncodeKind::Io);
  EXPECT_NE(failed.error.message().find("NotFound"), std::string::npos);
  // A partial blob whose size is not known yet (parents only): no item at all.
  const auto partial = make_blob(100000, 3);
  {
    auto h = handle();
    load(h, partial.hash);
    // A bitfield of size 0 leaves the length open, so the export has no size to begin its stream
    // with.
    ASSERT_TRUE(run(write_batch(h, dir_.ctx(partial.hash), *db_, trellane_file::testing::parent_items(partial),
                                Bitfield(ChunkRangeSet(), 0))));
    entity_stop_hook(partial.hash, *h, dir_.ctx(partial.hash), EntityStopCause::Soft);
  }
  EXPECT_TRUE(export_items(partial.hash, set({0})).empty());
  // The trace line before the size.
  const auto blob = make_blob(102400);
  store(blob);
  (void)export_items(blob.hash, set({200, 300}));
  // The ranges are logged as they were asked for, not cut to the blob's 100 chunks.
  EXPECT_TRUE(log.contains(platform::log::Level::Trace, "corvane_blobs::store::fs",
                           "exporting trellane: " + blob.hash.to_hex() + " RangeSet{200..300} size=102400"));
}

TEST_F(VerifiedDataTest, ExportStopsAtTheNextSendOnceTheReceiverHasGone) {
  const auto blob = make_blob(102400);
  store(blob);
  // With a single slot the export still has most of its items to send when the receiver goes, so
  // it must notice a failed send rather than run out of work.
  auto [tx, rx] = platform::async::channel<EncodedItem>(1);
  auto task = platform::async::spawn(
      *rt_, encode_verified_ranges(handle(), dir_.ctx(blob.hash), *db_, {blob.hash, set({0})}, std::move(tx)));
  auto first = run(rx.recv());
  ASSERT_TRUE(first && std::holds_alternative<EncodedItem::Size>(first->value));
  { auto gone = std::move(rx); }
  run(join(std::move(task)));  // returns: the export ended
}

TEST_F(VerifiedDataTest, RandomExportsDecodeAgainstTheHashThatB3sumComputes) {
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 12; ++round) {
    const std::uint64_t size = 1 + rng() % 200000;
    const auto blob = make_blob(size, static_cast<std::uint8_t>(round));
    store(blob);
    // The four extra let ranges reach past the end: 5000 bytes are 5 chunks, so boundaries are
    // drawn from 0 to 8.
    const std::uint64_t chunks = (size + 1023) / 1024 + 4;
    std::vector<std::uint64_t> bounds;
    // Each step is at least 1, which keeps the boundaries increasing. The first draw is below the
    // limit, so there is at least one, and an odd number of them leaves the last range open.
    for (std::uint64_t x = rng() % chunks; x < chunks && bounds.size() < 6; x += 1 + rng() % (chunks / 3 + 1)) {
      bounds.push_back(x);
    }
    const auto ranges = set(bounds);
    const auto items = export_items(blob.hash, ranges);
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(std::holds_alternative<EncodedItem::Finished>(items.back().value)) << describe(items);
    std::vector<std::uint8_t> got(size);
    auto decoded = trellane::decode_ranges(wire(items), blob.hash.as_bytes(), ranges,
                                           [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                                             std::copy(bytes.begin(), bytes.end(), got.begin() + offset);
                                           });
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, size);
    // The hash the store exports under is what an outside BLAKE3 computes of the data.
    const auto file = dir_.root / "b3sum.in";
    dir_.write(file, blob.data);
    std::string line(64, '\0');
    // popen succeeds once a shell has started, so a missing b3sum shows up as a short read below.
    FILE* p = popen(("b3sum --no-names " + file.string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(std::fread(line.data(), 1, 64, p), 64u);
    pclose(p);
    EXPECT_EQ(line, blob.hash.to_hex());
  }
}

// Puts the state or the error into one string, so that tests can compare either in the same way.
std::string bitfield_text(const std::shared_ptr<BlobFileHandle>& h) {
  auto b = h->bitfield();
  return b ? b->to_string() : b.error().message();
}

// The stream is P63 P31 P15 L0 L1, then P47 L2 L3, then P95 P79 L4 L5 L6. A batch ends when a
// parent arrives after a leaf, or when the stream ends, which gives 5, 3 and 5 items. The split is
// read from the log because the final bitfield would look the same however the items were grouped.
TEST_F(VerifiedDataTest, ImportWritesABatchAtEveryParentThatFollowsALeaf) {
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  const auto blob = make_blob(102400);
  auto h = handle();
  ASSERT_TRUE(import_items(h, blob.hash, blob.size(), encoder_items(blob, set({0}))));
  std::vector<std::string> batches;
  for (const auto& e : log.events()) {
    if (e.message.rfind("write_batch bitfield=", 0) == 0) batches.push_back(e.message);
  }
  const std::vector<std::string> want = {
      "write_batch bitfield=" + Bitfield(set({0, 32}), 102400).to_string() + " batch=5",
      "write_batch bitfield=" + Bitfield(set({32, 64}), 102400).to_string() + " batch=3",
      "write_batch bitfield=" + Bitfield(set({64, 100}), 102400).to_string() + " batch=5",
  };
  EXPECT_EQ(batches, want);
  EXPECT_TRUE(log.contains(platform::log::Level::Trace, "corvane_blobs::store::fs",
                           "importing trellane: " + blob.hash.short_text() + " 102400 bytes"));
  EXPECT_TRUE(log.contains(platform::log::Level::Trace, "corvane_blobs::store::fs", "Ok(())"));
  EXPECT_EQ(bitfield_text(h), Bitfield(ChunkRangeSet::all(), 102400).to_string());
}

TEST_F(VerifiedDataTest, ImportEdgeCases) {
  auto leaf = [](const TestBlob& b, std::size_t len) {
    return ContentItem(api::blobs::LeafItem{
        0, ::corvane_blobs::util::Bytes(std::vector<std::uint8_t>(b.data.begin(), b.data.begin() + static_cast<std::ptrdiff_t>(len)))});
  };
  struct Case {
    const char* name;
    TestBlob blob;  // each case its own hash
    std::function<std::vector<ContentItem>(const TestBlob&)> items;
    std::string reply;     // "ok" or the error message
    std::string bitfield;  // afterwards
  };
  // A blob of one group has to come as a leaf of its full size: 4999 of 5000 bytes is refused and
  // nothing is written. In the larger blob a leaf of 1000 bytes counts as chunk 0, hence {0, 1}.
  // Parents alone record the size without a chunk, and an empty stream succeeds but leaves the
  // blob absent.
  const Case cases[] = {
      {"one group", make_blob(5000, 5), [&](const TestBlob& b) { return std::vector{leaf(b, 5000)}; }, "ok",
       Bitfield(ChunkRangeSet::all(), 5000).to_string()},
      {"leaf short of the size", make_blob(5000, 6), [&](const TestBlob& b) { return std::vector{leaf(b, 4999)}; },
       "invalid size", ""},
      {"empty stream", make_blob(5000, 7), [](const TestBlob&) { return std::vector<ContentItem>{}; }, "ok", ""},
      {"parents only", make_blob(102400, 8), [](const TestBlob& b) { return trellane_file::testing::parent_items(b); },
       "ok", Bitfield(ChunkRangeSet(), 102400).to_string()},
      {"leaf short of the last chunk", make_blob(102400, 9),
       [&](const TestBlob& b) { return std::vector{leaf(b, 1000)}; }, "ok", Bitfield(set({0, 1}), 102400).to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = handle();
    auto r = import_items(h, c.blob.hash, c.blob.size(), c.items(c.blob));
    EXPECT_EQ(r ? "ok" : r.error().message(), c.reply);
    if (!r) {
      EXPECT_EQ(r.error().kind(), platform::error::IoKind::InvalidData);
    }
    EXPECT_EQ(bitfield_text(h), c.bitfield);  // "": absent (not found has no message)
    // A blob that stayed absent must have no metadata entry either.
    if (c.bitfield.empty()) {
      EXPECT_FALSE(entry(c.blob.hash));
    }
  }
}

TEST_F(VerifiedDataTest, ImportKeepsTheBatchesWrittenBeforeAFailedOne) {
  const auto blob = make_blob(102400);
  // The first two batches, then a third whose first file operation fails.
  auto first_two = encoder_items(blob, set({0, 64}));
  {
    // Chunks 0 to 63 make up two batches and the rest one. Importing them in two calls lets the
    // failure be set exactly between the second batch and the third.
    VerifiedStore other;
    other.start();
    auto hp = other.handle();
    ASSERT_TRUE(other.import_items(hp, blob.hash, blob.size(), first_two));
    // Operations are numbered from 0, so the count so far is the number of the next one.
    other.dir_.fs.fail_at = other.dir_.fs.operations();
    auto r = other.import_items(hp, blob.hash, blob.size(), encoder_items(blob, set({64})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write batch failed");
    entity_stop_hook(blob.hash, *hp, other.dir_.ctx(blob.hash), EntityStopCause::Soft);
    // A new handle has to load what the first one left behind, so this shows the earlier batches
    // on disk and not just in memory.
    auto again = other.handle();
    other.load(again, blob.hash);
    EXPECT_EQ(bitfield_text(again), Bitfield(set({0, 64}), 102400).to_string());
    other.stop();
  }
}

TEST_F(VerifiedDataTest, ImportWhoseReplyNobodyWaitsForStillWritesEverything) {
  const auto blob = make_blob(102400);
  auto h = handle();
  // With the reply dropped this result is an empty success; the bitfield and the entry below are
  // what prove the writing.
  EXPECT_TRUE(import_items(h, blob.hash, blob.size(), encoder_items(blob, set({0})), /*drop_reply=*/true));
  EXPECT_EQ(bitfield_text(h), Bitfield(ChunkRangeSet::all(), 102400).to_string());
  auto stored = entry(blob.hash);
  EXPECT_TRUE(stored && stored->is_complete());
}

TEST_F(VerifiedDataTest, ExportOfOneStoreImportedIntoAnotherIsABitExactCopy) {
  const auto blob = make_blob(300000, 7);
  store(blob);
  const auto items = export_items(blob.hash, set({0}));
  ASSERT_TRUE(trellane::decode_ranges(wire(items), blob.hash.as_bytes(), set({0}), [](auto, auto) {}));
  // The second store has its own directory and metadata, so the blob can reach it only through the
  // exported items and the size given beside them.
  VerifiedStore b;
  b.start();
  auto h = b.handle();
  ASSERT_TRUE(b.import_items(h, blob.hash, blob.size(), content_of(items)));
  EXPECT_EQ(bitfield_text(h), Bitfield(ChunkRangeSet::all(), 300000).to_string());
  entity_stop_hook(blob.hash, *h, b.dir_.ctx(blob.hash), EntityStopCause::Soft);
  EXPECT_EQ(b.dir_.read(b.dir_.options.path.data_file(blob.hash)), blob.data);
  auto stored = b.entry(blob.hash);
  EXPECT_TRUE(stored && stored->is_complete());
  b.stop();
}

// Observations: a collector takes updates until `enough` says so, then drops its receiver.
asio::awaitable<std::vector<Bitfield>> observe_until(platform::async::Receiver<Bitfield> rx,
                                                     std::function<bool(const std::vector<Bitfield>&)> enough) {
  std::vector<Bitfield> got;
  // The predicate is asked before the first receive, so it must cope with an empty vector.
  // Returning destroys the receiver, which is what lets the observer end.
  while (!enough(got)) {
    auto next = rx.recv();
    auto item = co_await std::move(next);
    if (!item) break;
    got.push_back(std::move(*item));
  }
  co_return got;
}

TEST_F(VerifiedDataTest, ObservingACompleteBlobGivesOneUpdateUntilTheReceiverCloses) {
  const auto blob = make_blob(100000);
  store(blob);
  auto [tx, rx] = platform::async::channel<Bitfield>(4);
  auto task = platform::async::spawn(*rt_, observe_blob(handle(), dir_.ctx(blob.hash), *db_, {blob.hash}, std::move(tx)));
  auto first = run(rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bitfield(ChunkRangeSet::all(), 100000));
  // Gives an unwanted second update time to arrive; a complete blob has nothing more to report.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(rx.try_recv());
  { auto gone = std::move(rx); }
  run(join(std::move(task)));  // ends with the receiver, without another change
}

TEST_F(VerifiedDataTest, TwoObserversFollowAnImportFromAbsentToComplete) {
  const auto blob = make_blob(102400);
  auto h = handle();
  auto complete = [](const std::vector<Bitfield>& got) { return !got.empty() && got.back().is_complete(); };
  std::vector<platform::async::JoinHandle<void>> observers;
  std::vector<platform::async::JoinHandle<std::vector<Bitfield>>> collectors;
  for (int i = 0; i < 2; ++i) {
    auto [tx, rx] = platform::async::channel<Bitfield>(1);
    observers.push_back(platform::async::spawn(*rt_, observe_blob(h, dir_.ctx(blob.hash), *db_, {blob.hash}, std::move(tx))));
    // Each has its own first update before the import starts: the absent blob.
    auto first = run(rx.recv());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Bitfield());
    collectors.push_back(platform::async::spawn(*rt_, observe_until(std::move(rx), complete)));
  }
  ASSERT_TRUE(import_items(h, blob.hash, blob.size(), encoder_items(blob, set({0}))));
  for (auto& c : collectors) {
    // The join handle is passed as a parameter, so the coroutine's frame owns it. A task that
    // failed becomes an empty vector, which the size check below catches.
    auto got = run([](platform::async::JoinHandle<std::vector<Bitfield>> j) -> asio::awaitable<std::vector<Bitfield>> {
      auto op = j.join();
      auto r = co_await std::move(op);
      co_return r ? std::move(*r) : std::vector<Bitfield>{};
    }(std::move(c)));
    // How many updates come before the last depends on timing, so only the end is fixed: the
    // complete bitfield comes once, as the final one.
    ASSERT_GE(got.size(), 1u);
    EXPECT_TRUE(got.back().is_complete());
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_FALSE(got[i].is_complete());
  }
  // The observers can finish because the collectors have dropped their receivers.
  for (auto& o : observers) run(join(std::move(o)));
}

TEST_F(VerifiedDataTest, ObservingABlobWhoseDataFileIsGoneEndsWithoutAnUpdate) {
  const auto blob = make_blob(100000);
  store(blob);
  std::filesystem::remove(dir_.options.path.data_file(blob.hash));
  auto [tx, rx] = platform::async::channel<Bitfield>(4);
  auto task = platform::async::spawn(*rt_, observe_blob(handle(), dir_.ctx(blob.hash), *db_, {blob.hash}, std::move(tx)));
  // The channel closes without a value: the entry still calls the blob complete, but an observer
  // must not report that once the data is gone.
  EXPECT_FALSE(run(rx.recv()));
  run(join(std::move(task)));
}

TEST_F(VerifiedDataTest, AnEntityStoppingAfterAnImportLeavesTheBitfieldOfItsChunks) {
  const auto blob = make_blob(100000);
  auto h = handle();
  ASSERT_TRUE(import_items(h, blob.hash, blob.size(), encoder_items(blob, set({0, 16}))));
  entity_stop_hook(blob.hash, *h, dir_.ctx(blob.hash), EntityStopCause::Soft);
  const auto image = dir_.read(dir_.options.path.bitfield_file(blob.hash));
  // 32 bytes of hash and 6 of payload. The comparison that follows ties the stop hook to the same
  // format that a load reads back.
  EXPECT_EQ(image.size(), 38u);
  EXPECT_EQ(image, trellane_file::encode_bitfield_image(Bitfield(set({0, 16}), 100000)));
}

// The delete set as the protect handle of the per-blob side, as the store wires it.
struct DeleteSetProtect final : trellane_file::PendingDeletions {
  // Only a reference is kept, so the delete set must outlive this object.
  explicit DeleteSetProtect(DeleteSet& set) : set(set) {}
  void protect(const Hash& hash, std::span<const BlobFilePart> parts) override { set.protect(hash, parts); }
  DeleteSet& set;
};

// The import is held in the middle of its stream while the blob's entry is deleted, and is then
// fed the rest. The waits in between matter: the delete must come after the first batch has been
// recorded, or it would prove nothing about an entry coming back.
TEST_F(VerifiedDataTest, ForcedDeleteDuringAnImportKeepsTheOpenFilesAndTheNextBatchRecordsTheBlobAgain) {
  const auto blob = make_blob(102400);
  DeleteSetProtect protect(*ds_);
  // The context refers to `protect`, which therefore has to live until the import has been joined.
  trellane_file::StorageContext ctx{dir_.options, blob.hash, dir_.fs, dir_.registry, protect};
  auto h = handle();
  auto [tx, rx] = platform::async::channel<ContentItem>(32);
  auto [reply_tx, reply_rx] = platform::async::oneshot<IoResult<void>>();
  auto task = platform::async::spawn(
      *rt_, import_trellane(h, ctx, *db_, {blob.hash, blob.size()}, std::move(rx), std::move(reply_tx)));
  auto items = encoder_items(blob, set({0}));
  // The first batch (written when the parent after its leaves arrives): P63 P31 P15 L0 L1, then P47.
  std::vector<ContentItem> rest(items.begin() + 6, items.end());
  items.resize(6);
  // A copy of the sender is passed, so the channel stays open and the import waits for more with
  // its files open.
  run(feed(tx, std::move(items)));
  // The handle has a bitfield as soon as the import loaded the blob's state, before the batch is
  // written: wait for the batch's own bitfield, not for any.
  const std::string first_batch = Bitfield(set({0, 32}), 102400).to_string();
  // Polls for about ten seconds at least; the assertion after the loop tells a timeout from
  // success.
  for (int i = 0; i < 10000 && bitfield_text(h) != first_batch; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(bitfield_text(h), first_batch);
  // The handle shows the batch before its entry update is queued to the metadata actor: a delete sent
  // in between would be undone by that update. Delete once the batch's entry is recorded.
  bool recorded = false;
  for (int i = 0; i < 10000 && !(recorded = entry(blob.hash).has_value()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(recorded);
  auto deleted = run([](meta::MetaDb db, Hash hash) -> asio::awaitable<bool> {
    auto [tx, rx] = platform::async::oneshot<IoResult<void>>();
    auto op = db.send(meta::MetaCommand::of(meta::Delete{api::blobs::BlobDeleteRequest{{hash}, true}, std::move(tx), {}, {}}));
    if (!co_await std::move(op)) co_return false;
    auto wait = rx.recv();
    auto r = co_await std::move(wait);
    // True takes both: a reply that arrived and a success inside it.
    co_return r && *r;
  }(*db_, blob.hash));
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(entry(blob.hash));  // the delete has committed ...
  EXPECT_TRUE(std::filesystem::exists(dir_.options.path.data_file(blob.hash)));  // ... but the open files stay
  // The last sender is moved in, so the channel closes after these items and the import can finish
  // and reply.
  run(feed(std::move(tx), std::move(rest)));
  auto reply = run(reply_rx.recv());
  ASSERT_TRUE(reply && *reply);
  run(join(std::move(task)));
  auto stored = entry(blob.hash);
  ASSERT_TRUE(stored && stored->is_complete());
  // The whole file matches, including the two groups written before the delete, so the later
  // batches went on in the same data.
  EXPECT_EQ(dir_.read(dir_.options.path.data_file(blob.hash)), blob.data);
}

// The export reads the data ahead in blocks; a group the import writes after its block was read is
// read again once it does not verify from the block, so it goes out instead of a mismatch.
TEST_F(VerifiedDataTest, AGroupWrittenAfterTheExportReadItsBlockStillGoesOut) {
  const auto blob = make_blob(300000, 5);
  auto h = handle();
  load(h, blob.hash);
  // Group 17 starts at byte 278528, which stretches the file past group 4 at 65536 to 81920.
  // Without it group 4 would lie beyond the end of the file, not in a hole.
  write_groups(h, blob, {0, 17});  // group 4 lies in a hole of the data file: it reads as zeros
  auto [tx, rx] = platform::async::channel<EncodedItem>(1);
  auto task = platform::async::spawn(
      *rt_, encode_verified_ranges(h, dir_.ctx(blob.hash), *db_, {blob.hash, set({0, 16, 64, 80})}, std::move(tx)));
  // Once the first group is out, the export (one item ahead in the channel, one waiting to go in) is
  // at the parents above group 4: its block holds group 4 as it was before the write.
  std::vector<EncodedItem> items;
  // Reading stops at the first leaf: taking more would let the export go on to group 4 before it
  // is written.
  while (items.empty() || !std::holds_alternative<EncodedItem::Leaf>(items.back().value)) {
    auto next = run(rx.recv());
    ASSERT_TRUE(next);
    items.push_back(std::move(*next));
  }
  // Groups 0 and 4 both lie in the first 256 KiB, so the block read for group 0 already holds the
  // zeros of group 4.
  write_groups(h, blob, {4});
  auto rest = run(collect(std::move(rx)));
  run(join(std::move(task)));
  items.insert(items.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  const std::string got = describe(items);
  EXPECT_NE(got.find("L(0,16384)"), std::string::npos) << got;
  // Chunks 64 to 79 are group 4, at byte 64 * 1024 = 65536. Only the tail is compared: a mismatch
  // would end the stream in Err instead of Done.
  EXPECT_EQ(got.substr(got.size() - std::string("L(65536,16384) Done").size()), "L(65536,16384) Done") << got;
}

// An export running beside an import of the same blob sends only pieces that verify: every stream it
// produces decodes without a mismatch (it may end early, where the blob's data ran out).
TEST_F(VerifiedDataTest, ExportsBesideAnImportOfTheSameBlobSendOnlyVerifiedPieces) {
  const auto blob = make_blob(300000, 11);
  auto h = handle();
  load(h, blob.hash);
  auto [tx, rx] = platform::async::channel<ContentItem>(2);
  auto [reply_tx, reply_rx] = platform::async::oneshot<IoResult<void>>();
  auto import = platform::async::spawn(
      *rt_, import_trellane(h, dir_.ctx(blob.hash), *db_, {blob.hash, blob.size()}, std::move(rx), std::move(reply_tx)));
  // The producer is a task of its own behind a channel of two slots, so the import moves on while
  // the loop below runs its exports.
  auto producer = platform::async::spawn(*rt_, feed(std::move(tx), encoder_items(blob, set({0}))));
  // What a round meets depends on timing: the blob may be absent, without a size, partial or
  // complete, and each of these has to pass.
  for (int round = 0; round < 40; ++round) {
    auto [etx, erx] = platform::async::channel<EncodedItem>(32);
    auto task = platform::async::spawn(
        *rt_, encode_verified_ranges(h, dir_.ctx(blob.hash), *db_, {blob.hash, set({0})}, std::move(etx)),
        platform::async::Placement::spread());
    const auto items = run(collect(std::move(erx)));
    run(join(std::move(task)));
    if (items.empty()) continue;  // no leaf has told the size yet
    if (std::holds_alternative<EncodedItem::Failed>(items[0].value)) {
      // Still absent: nothing written yet.
      EXPECT_NE(std::get<EncodedItem::Failed>(items[0].value).error.message().find("NotFound"), std::string::npos);
      continue;
    }
    auto decoded = trellane::decode_ranges(wire(items), blob.hash.as_bytes(), set({0}), [](auto, auto) {});
    if (!decoded) {
      // These two kinds mean that the bytes ran out at a parent or at a leaf, as they do when an
      // export ends early. A hash mismatch would mean that unverified data was sent, so any other
      // kind fails the test.
      const auto kind = decoded.error().kind();
      EXPECT_TRUE(kind == trellane::TreeDecodeKind::ParentNotFound || kind == trellane::TreeDecodeKind::LeafNotFound)
          << decoded.error().message();
    }
  }
  run(join(std::move(producer)));
  auto reply = run(reply_rx.recv());
  ASSERT_TRUE(reply && *reply);
  run(join(std::move(import)));
  // The import must also come through whole with forty exports run beside it.
  EXPECT_TRUE(h->bitfield()->is_complete());
}

}  // namespace
}  // namespace corvane_blobs::store::fs
