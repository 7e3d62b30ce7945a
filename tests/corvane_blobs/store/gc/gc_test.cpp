// The garbage collector on a real store, its interval on a virtual clock.

#include "corvane_blobs/store/gc/gc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "../../api/real_store_fixture.h"
#include "corvane_blobs/api/blobs/read_blob_bytes.h"
#include "corvane_blobs/api/collection_store.h"
#include "platform/async/timeout.h"
#include "support/async/virtual_clock.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::store::gc {
namespace {

using namespace api::testing;
using api::StoreClient;
using api::blobs::ChunkRangeSet;
using api::blobs::ContentFormat;
using api::blobs::Hash;
using api::blobs::HashAndFormat;
using platform::async::testing::VirtualClock;
using platform::log::Level;
using test_support::CapturedLog;
using test_support::CapturedEvent;

// Tests move the virtual clock by exactly this much to set off one run. The value is also spelled
// out as "60s" in the log line that the empty-store test expects, so the two change together.
constexpr auto kInterval = std::chrono::seconds(60);
constexpr const char* kGc = "corvane_blobs::store::gc";
constexpr const char* kStore = "corvane_blobs::store::fs";
// Both targets are captured from trace upwards. Requests are recognised by trace lines of the
// store, runs by lines of the collector from debug to error. With a narrower filter the checks
// that count zero lines would pass without proving anything.
constexpr const char* kFilter = "corvane_blobs::store::gc=trace,corvane_blobs::store::fs=trace";

// Starts a store in `root` whose collector sleeps on `clock`. The config holds only the clock's
// address, so the clock has to outlive the store. A failed start is recorded as a test failure and
// gives nullopt, which the caller must still check before it uses the store.
asio::awaitable<std::optional<fs::FsStore>> start_with_gc(const std::filesystem::path& root, VirtualClock& clock,
                                                          std::shared_ptr<const ProtectCallback> callback = nullptr) {
  auto options = fs::StoreOptions::new_(root);
  options.gc = fs::GcConfig{kInterval, std::move(callback), &clock};
  auto started = co_await fs::start_fs_store(root, std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error().message();
    co_return std::nullopt;
  }
  co_return std::move(*started);
}

// Waits (on the real clock, at most 10 s) until the collector sleeps on its interval.
asio::awaitable<bool> collector_sleeping(VirtualClock& clock) {
  // The limit runs on the real clock because virtual time stands still until a test advances it,
  // so a limit measured there would never expire. Running out of time gives false instead of
  // hanging the test.
  auto wait = platform::async::timeout(platform::async::Clock::real(), std::chrono::seconds(10), clock.wait_for_timers(1));
  auto waited = co_await std::move(wait);
  co_return waited.has_value();
}

// One whole cycle: the interval passes, the run happens, and the collector sleeps again.
asio::awaitable<bool> cycle(VirtualClock& clock) {
  // The collector has to be asleep before time moves. If it had not yet set its timer, the advance
  // would pass unnoticed and the timer would then be set a full interval further on.
  auto before = collector_sleeping(clock);
  if (!co_await std::move(before)) co_return false;
  clock.advance(kInterval);
  // The advance uses up the old timer, so a pending timer now is a new one, set once the run is
  // over. Callers can therefore read the log and the store right after this without racing the
  // run.
  auto after = collector_sleeping(clock);
  co_return co_await std::move(after);
}

// The store requests logged since the capture began or was cleared, by name, in arrival order.
std::vector<CapturedEvent> requests(const CapturedLog& log, std::string_view name) {
  std::vector<CapturedEvent> out;
  for (auto& e : log.events()) {
    const std::string prefix = "(" + std::string(name);
    // The character after the name must be a comma or a space, so a request whose name merely
    // begins with `name` is not counted. For a message that ends right at the name, the index
    // equals the size and reads the terminating null, which matches neither.
    if (e.target == kStore && e.level == Level::Trace && e.message.rfind(prefix, 0) == 0 &&
        (e.message[prefix.size()] == ',' || e.message[prefix.size()] == ' ')) {
      out.push_back(e);
    }
  }
  return out;
}
// Adds up the matches for each name. Tests compare the sum with zero to show that no run reached
// the store.
std::size_t count_requests(const CapturedLog& log, std::initializer_list<std::string_view> names) {
  std::size_t n = 0;
  for (auto name : names) n += requests(log, name).size();
  return n;
}
// The requests a collection run may send. The list has static lifetime, and so has the array
// behind it, which makes it fine to pass around by value.
const std::initializer_list<std::string_view> kGcRequests = {"ClearProtectedRequest", "ListTagsRequest",
                                                                 "ListTempTagsRequest",   "ListRequest",
                                                                 "BlobDeleteRequest",     "SyncDbRequest"};

// Target and level must match exactly, the message only by its beginning. "deleted 0 blobs" thus
// does not match "deleted 100 blobs", while a prefix such as "gc: start" also accepts lines with
// more text after it.
std::vector<CapturedEvent> gc_lines(const CapturedLog& log, Level level, std::string_view prefix) {
  std::vector<CapturedEvent> out;
  for (auto& e : log.events()) {
    if (e.target == kGc && e.level == level && e.message.rfind(prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

// Reads the size of a delete batch from its printed form: each "Hash(" counts as one, so a message
// listing 50 hashes gives 50.
std::size_t hashes_in(const std::string& text) {
  std::size_t n = 0;
  for (auto at = text.find("Hash("); at != std::string::npos; at = text.find("Hash(", at + 1)) ++n;
  return n;
}

// Collects the listing into a set, so order and duplicates play no part in the comparisons. The
// loop ends when the stream yields no more items. Error items are passed over, and a listing that
// cannot be opened gives an empty set.
asio::awaitable<std::set<Hash>> stored(StoreClient client) {
  std::set<Hash> out;
  auto open = client.list_blobs().open();
  auto rx = co_await std::move(open);
  if (!rx) co_return out;
  for (;;) {
    auto recv = rx->recv();
    auto item = co_await std::move(recv);
    if (!item) break;
    if (*item) out.insert(**item);
  }
  co_return out;
}

// Imports `data` and lets its temp tag go: the blob is kept by nothing.
asio::awaitable<Hash> put_untagged(StoreClient client, std::vector<std::uint8_t> data) {
  auto imp = import_whole(client, std::move(data));
  auto tag = co_await std::move(imp);
  // The hash is copied out before the local temp tag is destroyed with the coroutine. A failed
  // import gives a default hash.
  co_return tag ? tag->hash() : Hash();
}

// Creates a tag without choosing a name; the collector's log later shows such roots with names
// starting "auto-". The format in `value` tells the collector whether the blob is a plain root or
// a sequence with children.
asio::awaitable<bool> tag(StoreClient client, HashAndFormat value) {
  auto create = client.create_tag(value);
  auto made = co_await std::move(create);
  co_return made.has_value();
}

// A sequence is just the raw hashes in order, with no header or separator: three 32-byte hashes
// make a 96-byte blob.
std::vector<std::uint8_t> seq_of(const std::vector<Hash>& hashes) {
  std::vector<std::uint8_t> out;
  for (const auto& h : hashes) out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  return out;
}

// Closes the store before looking at the log, so its whole life is covered. Neither a line from
// the collector's target nor any request of a run may appear.
TEST(Gc, AStoreWithoutConfigNeverCollects) {
  CapturedLog log(kFilter);
  fs::testing::StoreRoot dir;
  auto rt = fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await fs::start_fs_store(dir.root());
    CO_ASSERT_TRUE(started.has_value());
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
  for (const auto& e : log.events()) EXPECT_NE(e.target, kGc) << e.message;
  EXPECT_EQ(count_requests(log, kGcRequests), 0u);
}

// Splits the interval into 59 s and 1 s to pin down when the first run starts, then checks that it
// sent one of each listing request, no delete and one sync.
TEST(Gc, AnEmptyStoreIsCollectedOneIntervalAfterTheStartAndLosesNothing) {
  CapturedLog log(kFilter);
  fs::testing::StoreRoot dir;
  VirtualClock clock;
  auto rt = fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_with_gc(dir.root(), clock);
    CO_ASSERT_TRUE(started.has_value());
    auto sleeping = collector_sleeping(clock);
    CO_ASSERT_TRUE(co_await std::move(sleeping));
    clock.advance(kInterval - std::chrono::seconds(1));
    // With 59 of 60 seconds gone, the original timer must still be waiting and no request may have
    // been sent.
    EXPECT_EQ(clock.pending_timers(), 1u);
    EXPECT_EQ(count_requests(log, kGcRequests), 0u);
    clock.advance(std::chrono::seconds(1));
    auto again = collector_sleeping(clock);
    CO_ASSERT_TRUE(co_await std::move(again));
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
  EXPECT_EQ(gc_lines(log, Level::Debug, "gc enabled with interval 60s").size(), 1u);
  for (std::string_view name : {"ClearProtectedRequest", "ListTagsRequest", "ListTempTagsRequest", "ListRequest", "SyncDbRequest"}) {
    EXPECT_EQ(requests(log, name).size(), 1u) << name;
  }
  // With nothing to delete, no empty delete request goes out, though the sync is still sent.
  EXPECT_TRUE(requests(log, "BlobDeleteRequest").empty());
  const auto start = gc_lines(log, Level::Debug, "gc: start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].field("externally_protected"), "0");
  EXPECT_EQ(gc_lines(log, Level::Debug, "gc mark done. found 0 live blobs").size(), 1u);
  EXPECT_EQ(gc_lines(log, Level::Debug, "deleted 0 blobs").size(), 1u);
  EXPECT_EQ(gc_lines(log, Level::Debug, "gc: done").size(), 1u);
}

// Builds one blob for each way of being kept, next to blobs that nothing keeps, and runs three
// times. `kept` ends with 11 hashes and `dropped` with 4. The collection's root and metadata come
// on top, so 17 blobs are stored before the first run and 13 after each run.
TEST(Gc, TagsTempTagsOneLevelOfSequencesAndTheCallbackKeepBlobsRunAfterRun) {
  CapturedLog log(kFilter);
  fs::testing::StoreRoot dir;
  VirtualClock clock;
  std::vector<Hash> protect;  // filled before the first run
  // The callback holds `protect` by reference and reads it in every run. No run can start before
  // `cycle` first advances the clock, so the vector may still be filled while the store is already
  // open.
  auto callback = std::make_shared<const ProtectCallback>([&protect](LiveSet& live) -> asio::awaitable<ProtectDecision> {
    for (const auto& h : protect) live.insert(h);
    co_return ProtectDecision::Continue;
  });
  auto rt = fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_with_gc(dir.root(), clock, callback);
    CO_ASSERT_TRUE(started.has_value());
    StoreClient client = started->client;
    std::set<Hash> kept, dropped;
    // The seed sets both length and content, so each seed gives a different blob and the set sizes
    // can be compared exactly. The coroutine reaches its captures through this lambda object,
    // which must stay alive until the await ends.
    auto put = [&](std::uint8_t seed, bool keep) -> asio::awaitable<Hash> {
      auto p = put_untagged(client, content(100 + seed, seed));
      Hash h = co_await std::move(p);
      (keep ? kept : dropped).insert(h);
      co_return h;
    };
    // A tagged raw blob, and one held by a temp tag.
    auto px = put(1, true);
    const Hash x = co_await std::move(px);
    auto tx = tag(client, {x, ContentFormat::Raw});
    CO_ASSERT_TRUE(co_await std::move(tx));
    auto imp_t = import_whole(client, content(50, 2));
    auto held = co_await std::move(imp_t);
    CO_ASSERT_TRUE(held.has_value());
    kept.insert(held->hash());
    // A tagged sequence [c1, c2, inner]; inner = [d1] is itself a sequence, whose child is not kept.
    auto pc1 = put(3, true);
    const Hash c1 = co_await std::move(pc1);
    auto pc2 = put(4, true);
    const Hash c2 = co_await std::move(pc2);
    auto pd1 = put(5, false);
    const Hash d1 = co_await std::move(pd1);
    // `inner` gets no tag of its own and is kept only as a child of `outer`. Its content is the
    // hash of `d1`, yet the collector does not follow it, which is why `d1` was put among the
    // dropped.
    auto pin = put_untagged(client, seq_of({d1}));
    const Hash inner = co_await std::move(pin);
    kept.insert(inner);
    auto pouter = put_untagged(client, seq_of({c1, c2, inner}));
    const Hash outer = co_await std::move(pouter);
    kept.insert(outer);
    auto touter = tag(client, {outer, ContentFormat::HashSeq});
    CO_ASSERT_TRUE(co_await std::move(touter));
    // A tagged collection keeps its metadata and every entry.
    auto pe1 = put(6, true);
    const Hash e1 = co_await std::move(pe1);
    auto pe2 = put(7, true);
    const Hash e2 = co_await std::move(pe2);
    const auto collection = format::Collection::from_entries({{"one", e1}, {"two", e2}});
    auto storing = api::store_collection(client, collection);
    auto root = co_await std::move(storing);
    CO_ASSERT_TRUE(root.has_value());
    // The tag is made while the temp tag in `root` still holds the collection, so there is no
    // moment when nothing keeps it. The hash is read next, before `root` is moved from.
    auto troot = tag(client, root->value());
    CO_ASSERT_TRUE(co_await std::move(troot));
    const Hash root_hash = root->hash();
    { corvane_blobs::util::TempTag released = std::move(*root); }  // only the tag keeps it now
    // Three blobs only the callback names, and three that nothing names.
    for (std::uint8_t s : {8, 9, 10}) {
      auto p = put(s, true);
      protect.push_back(co_await std::move(p));
    }
    for (std::uint8_t s : {11, 12, 13}) {
      auto p = put(s, false);
      co_await std::move(p);
    }
    // Taken before any run, this shows that letting a temp tag go deletes nothing by itself: all
    // 17 blobs are still listed.
    auto before = stored(client);
    const auto all_before = co_await std::move(before);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      auto c = cycle(clock);
      CO_ASSERT_TRUE(co_await std::move(c));
      auto now = stored(client);
      const auto left = co_await std::move(now);
      for (const auto& h : kept) EXPECT_TRUE(left.contains(h)) << h.to_hex();
      for (const auto& h : dropped) EXPECT_FALSE(left.contains(h)) << h.to_hex();
      EXPECT_TRUE(left.contains(root_hash));
      // The metadata blob is the one stored blob besides those named above.
      EXPECT_EQ(left.size(), kept.size() + 2);
      EXPECT_EQ(all_before.size(), kept.size() + dropped.size() + 2);
    }
    // The temp tag has to last through all three runs, since nothing else keeps its blob.
    held.reset();
    { auto drop = std::move(client); }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
  const auto start = gc_lines(log, Level::Debug, "gc: start");
  ASSERT_EQ(start.size(), 3u);
  EXPECT_EQ(start[0].field("externally_protected"), "3");
  // The four are `d1` and the three blobs nothing names, all deleted by the first run. The other
  // two runs find nothing left to delete.
  EXPECT_EQ(gc_lines(log, Level::Debug, "deleted 4 blobs").size(), 1u);
  EXPECT_EQ(gc_lines(log, Level::Debug, "deleted 0 blobs").size(), 2u);
  EXPECT_FALSE(gc_lines(log, Level::Debug, "adding root Tag(\"auto-").empty());
  EXPECT_FALSE(gc_lines(log, Level::Debug, "adding temp root (").empty());
}

// Covers an exact multiple, where 100 blobs must not cause a second, empty request, and a
// remainder, where 250 blobs split into 100, 100 and 50.
TEST(Gc, UnreachableBlobsGoInDeleteRequestsOf100ThenOneSync) {
  struct Case {
    std::size_t blobs;
    std::vector<std::size_t> batches;
  } cases[] = {{100, {100}}, {250, {100, 100, 50}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.blobs);
    CapturedLog log(kFilter);
    fs::testing::StoreRoot dir;
    VirtualClock clock;
    auto rt = fs::testing::app_runtime();
    rt->block_on([&]() -> asio::awaitable<void> {
      auto started = co_await start_with_gc(dir.root(), clock);
      CO_ASSERT_TRUE(started.has_value());
      StoreClient client = started->client;
      for (std::size_t i = 0; i < k.blobs; ++i) {
        auto data = content(20, static_cast<std::uint8_t>(i));
        // The seed holds only the low byte of `i`, so the high byte is appended to keep blobs
        // distinct past 255: `i` = 256 has seed 0 again but ends in 1.
        data.push_back(static_cast<std::uint8_t>(i >> 8));
        auto p = put_untagged(client, std::move(data));
        co_await std::move(p);
      }
      // Drops the lines from the start and the imports, so everything counted below belongs to the
      // single run.
      log.clear();
      auto c = cycle(clock);
      CO_ASSERT_TRUE(co_await std::move(c));
      auto now = stored(client);
      EXPECT_TRUE((co_await std::move(now)).empty());
      { auto drop = std::move(client); }
      auto close = close_store(std::move(*started));
      co_await std::move(close);
    }());
    std::vector<std::size_t> batches;
    for (const auto& e : requests(log, "BlobDeleteRequest")) {
      batches.push_back(hashes_in(e.message));
      EXPECT_NE(e.message.find("force: false"), std::string::npos) << e.message;
    }
    EXPECT_EQ(batches, k.batches);
    EXPECT_EQ(requests(log, "SyncDbRequest").size(), 1u);
    EXPECT_EQ(gc_lines(log, Level::Debug, "deleted " + std::to_string(k.blobs) + " blobs").size(), 1u);
  }
}

// The callback is asked before the run announces its start or sends any request, so an abort
// leaves no trace but the info line. Three full cycles show that the loop goes back to sleep after
// each abort.
TEST(Gc, ACallbackThatAbortsEveryTimeSkipsEveryRun) {
  CapturedLog log(kFilter);
  fs::testing::StoreRoot dir;
  VirtualClock clock;
  auto callback = std::make_shared<const ProtectCallback>([](LiveSet&) -> asio::awaitable<ProtectDecision> {
    co_return ProtectDecision::Abort;
  });
  auto rt = fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_with_gc(dir.root(), clock, callback);
    CO_ASSERT_TRUE(started.has_value());
    for (int i = 0; i < 3; ++i) {
      auto c = cycle(clock);
      CO_ASSERT_TRUE(co_await std::move(c));
    }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
  EXPECT_EQ(gc_lines(log, Level::Info, "abort gc run: protect callback indicated abort").size(), 3u);
  EXPECT_EQ(count_requests(log, kGcRequests), 0u);
  EXPECT_TRUE(gc_lines(log, Level::Debug, "gc: start").empty());
}

// Runs three times. Sequences that are absent or malformed only cause warnings and the sweep goes
// on. A sequence that is partly there fails the run, and once it is complete the following run
// succeeds.
TEST(Gc, UnreadableSequencesWarnButOneStillArrivingStopsTheRunUntilItIsWhole) {
  CapturedLog log(kFilter);
  fs::testing::StoreRoot dir, src_dir;
  VirtualClock clock;
  auto rt = fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_with_gc(dir.root(), clock);
    // The source store has no collector, so advancing the clock affects only the store under test.
    auto source = co_await fs::start_fs_store(src_dir.root());
    CO_ASSERT_TRUE(started.has_value() && source.has_value());
    StoreClient client = started->client, from = source->client;
    // A sequence tag on a blob the store lacks, one on a 33-byte blob, and a blob nothing names.
    auto t1 = tag(client, {Hash::of(content(64, 1)), ContentFormat::HashSeq});
    CO_ASSERT_TRUE(co_await std::move(t1));
    // 33 bytes is not a whole number of 32-byte hashes, so this blob cannot be read as a sequence.
    auto p33 = put_untagged(client, content(33, 2));
    const Hash odd = co_await std::move(p33);
    auto t2 = tag(client, {odd, ContentFormat::HashSeq});
    CO_ASSERT_TRUE(co_await std::move(t2));
    auto po = put_untagged(client, content(10, 3));
    const Hash orphan = co_await std::move(po);
    auto c1 = cycle(clock);
    CO_ASSERT_TRUE(co_await std::move(c1));
    EXPECT_EQ(gc_lines(log, Level::Warn, "error while traversing hashseq: ").size(), 2u);
    for (const auto& w : gc_lines(log, Level::Warn, "error while traversing hashseq: ")) {
      // The prefix matched above is longer than six characters, so the subtraction cannot wrap
      // around.
      EXPECT_EQ(w.message.substr(w.message.size() - 6), ": None") << w.message;
    }
    EXPECT_EQ(gc_lines(log, Level::Debug, "gc: done").size(), 1u);
    auto s1 = stored(client);
    auto after1 = co_await std::move(s1);
    EXPECT_FALSE(after1.contains(orphan));
    // The tag still keeps the blob itself, even though its content is no valid sequence.
    EXPECT_TRUE(after1.contains(odd));

    // A tagged sequence of 600 children of which only the first chunk group has arrived: its
    // children may be alive, so the run stops before the sweep and deletes nothing.
    std::vector<Hash> kids;
    for (int i = 0; i < 3; ++i) {
      auto p = put_untagged(client, content(40, static_cast<std::uint8_t>(20 + i)));
      kids.push_back(co_await std::move(p));
    }
    std::vector<Hash> listed = kids;
    // These hashes belong to blobs that are never stored; they only make the sequence long enough
    // to span two chunk groups. Seeds wrap after 256, so some hashes repeat.
    for (int i = 0; i < 597; ++i) listed.push_back(Hash::of(content(8, static_cast<std::uint8_t>(i))));
    const auto seq = seq_of(listed);
    const Hash seq_hash = Hash::of(seq);
    auto imp = import_whole(from, seq, ContentFormat::HashSeq);
    auto src_tag = co_await std::move(imp);
    CO_ASSERT_TRUE(src_tag.has_value());
    // 600 hashes take 19200 bytes, or 19 chunks of 1024. Chunks 0 to 15 carry 16384 bytes, the
    // first 512 hashes, and the last 2816 bytes stay missing until the second copy.
    auto head = copy_ranges(from, client, seq_hash, seq.size(), ChunkRangeSet::range(0, 16));
    CO_ASSERT_TRUE(co_await std::move(head));
    auto t3 = tag(client, {seq_hash, ContentFormat::HashSeq});
    CO_ASSERT_TRUE(co_await std::move(t3));
    log.clear();
    auto c2 = cycle(clock);
    CO_ASSERT_TRUE(co_await std::move(c2));  // the loop goes on
    // One failure is logged twice, first by the mark phase and then by the run that it ends.
    EXPECT_EQ(gc_lines(log, Level::Error, "error during gc mark: ").size(), 1u);
    EXPECT_EQ(gc_lines(log, Level::Error, "error during gc run: ").size(), 1u);
    EXPECT_TRUE(requests(log, "BlobDeleteRequest").empty());
    auto s2 = stored(client);
    auto after2 = co_await std::move(s2);
    for (const auto& k : kids) EXPECT_TRUE(after2.contains(k));

    // Once whole, the next run keeps its children.
    auto tail = copy_ranges(from, client, seq_hash, seq.size(), ChunkRangeSet::from(16));
    CO_ASSERT_TRUE(co_await std::move(tail));
    log.clear();
    auto c3 = cycle(clock);
    CO_ASSERT_TRUE(co_await std::move(c3));
    EXPECT_EQ(gc_lines(log, Level::Debug, "gc: done").size(), 1u);
    auto s3 = stored(client);
    auto after3 = co_await std::move(s3);
    // The children have no tag of their own, so surviving a run that did sweep shows they were
    // found through the sequence.
    for (const auto& k : kids) EXPECT_TRUE(after3.contains(k));
    EXPECT_TRUE(after3.contains(seq_hash));

    src_tag.reset();
    { auto drop = std::move(client); }
    { auto drop = std::move(from); }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
    auto close_src = close_store(std::move(*source));
    co_await std::move(close_src);
  }());
}

// Shuts the store down while the collector sleeps, then lets the timer fire. Unlike the failed
// mark in the test above, this error must end the loop instead of leading to another sleep.
TEST(Gc, AStoreThatShutDownEndsTheLoopAfterOneError) {
  CapturedLog log(kFilter);
  fs::testing::StoreRoot dir;
  VirtualClock clock;
  auto rt = fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_with_gc(dir.root(), clock);
    CO_ASSERT_TRUE(started.has_value());
    auto sleeping = collector_sleeping(clock);
    CO_ASSERT_TRUE(co_await std::move(sleeping));
    auto stop = started->client.shutdown();
    auto stopped = co_await std::move(stop);
    EXPECT_TRUE(stopped.has_value());
    clock.advance(kInterval);
    // The owner is taken out first so that the rest of `started`, including its client, can be
    // dropped while the owner is still there to be closed.
    auto owner = std::move(started->owner);
    { auto drop = std::move(started); }
    // `cycle` is no use here, as it waits for a new sleep that must not come. The error line is
    // the sign that the run was tried.
    EXPECT_TRUE(fs::testing::wait_for_line(log, kGc, "error during gc run: "));
    auto close = owner.close(10s);
    co_await std::move(close);
  }());
  EXPECT_EQ(gc_lines(log, Level::Error, "error during gc run: ").size(), 1u);
  // No pending timer means the collector did not go back to sleep.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// The blob never gets a tag, and the collector runs while only part of it has arrived. The import
// must still succeed afterwards and the blob must read back whole.
TEST(Gc, AnUntaggedBlobWhoseImportIsPausedAcrossARunEndsComplete) {
  fs::testing::StoreRoot dir, src_dir;
  VirtualClock clock;
  const auto data = content(100000, 5);
  const Hash hash = Hash::of(data);
  auto rt = fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_with_gc(dir.root(), clock);
    auto source = co_await fs::start_fs_store(src_dir.root());
    CO_ASSERT_TRUE(started.has_value() && source.has_value());
    StoreClient client = started->client, from = source->client;
    auto imp = import_whole(from, data);
    auto src_tag = co_await std::move(imp);
    CO_ASSERT_TRUE(src_tag.has_value());
    auto exporting = export_items(from, hash, ChunkRangeSet::all());
    auto items = co_await std::move(exporting);
    auto open = client.import_trellane(api::blobs::ImportTrellaneRequest{hash, data.size()}, 32);
    auto handle = co_await std::move(open);
    CO_ASSERT_TRUE(handle.has_value());
    // Half the items, then a whole collection run, then the rest.
    std::size_t sent = 0;
    // `sent` lives outside the lambda, so the second call carries on where the first stopped.
    // False means that the store no longer takes items.
    auto send_until = [&](std::size_t end) -> asio::awaitable<bool> {
      for (; sent < end; ++sent) {
        std::optional<api::blobs::ContentItem> c;
        if (const auto* p = std::get_if<api::blobs::EncodedItem::Parent>(&items[sent].value)) {
          c = api::blobs::ParentItem{p->node.value, p->pair};
        }
        if (const auto* l = std::get_if<api::blobs::EncodedItem::Leaf>(&items[sent].value)) {
          c = api::blobs::LeafItem{l->offset, l->data};
        }
        // Items that are neither parent nor leaf are not content and are not sent. `continue`
        // still advances `sent`, so `end` counts positions in `items`, not items sent.
        if (!c) continue;
        auto send = handle->items.send(std::move(*c));
        if (!co_await std::move(send)) co_return false;
      }
      co_return true;
    };
    auto first = send_until(items.size() / 2);
    CO_ASSERT_TRUE(co_await std::move(first));
    auto c = cycle(clock);
    CO_ASSERT_TRUE(co_await std::move(c));
    auto rest = send_until(items.size());
    CO_ASSERT_TRUE(co_await std::move(rest));
    { auto done = std::move(handle->items); }
    // The sender was dropped just above, which marks the end of the items. The outer optional
    // tells whether an answer came at all, the inner value whether the import succeeded.
    auto wait = handle->result.recv();
    auto result = co_await std::move(wait);
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    auto reading = api::blobs::read_blob_bytes(client, hash);
    auto read = co_await std::move(reading);
    CO_ASSERT_TRUE(read.has_value());
    // Giving both end iterators makes the comparison cover the length as well as the bytes.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), read->span().begin(), read->span().end()));
    src_tag.reset();
    { auto drop = std::move(client); }
    { auto drop = std::move(from); }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
    auto close_src = close_store(std::move(*source));
    co_await std::move(close_src);
  }());
}

TEST(DeleteBlobs, AnEmptyListSucceedsAndItsTraceLineShowsForceFalse) {
  // This line comes from the API's own target, which `kFilter` does not include, so the test
  // captures with its own filter.
  CapturedLog log("corvane_blobs::api::blobs=trace");
  fs::testing::StoreRoot dir;
  auto rt = fs::testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await fs::start_fs_store(dir.root());
    CO_ASSERT_TRUE(started.has_value());
    auto del = started->client.delete_blobs({});
    auto deleted = co_await std::move(del);
    EXPECT_TRUE(deleted.has_value());
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
  EXPECT_TRUE(log.contains(Level::Trace, "corvane_blobs::api::blobs", "BlobDeleteRequest { hashes: [], force: false }"));
}

}  // namespace
}  // namespace corvane_blobs::store::gc
