/*
 * Checks how the storage of one blob moves from absent through partial files to complete, and what
 * it does to the disk on the way. Batches are passed to BlobStorage::write_batch, which takes the
 * old state by move and returns the next one together with an optional update; the tests compare
 * both with the files and with the logged order of file operations. The BlobFileHandle tests wrap
 * the same states and add versions, watchers, poisoning and the shutdown write. Most sizes are
 * chosen around the 16384-byte group, because a blob of n groups stores n - 1 pairs of 64 bytes.
 */
#include "corvane_blobs/store/fs/trellane_file/blob_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "corvane_blobs/store/fs/trellane_file/bitfield_image.h"
#include "corvane_blobs/store/fs/trellane_file/blob_file_handle.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "platform/blake3/blake3.h"

namespace corvane_blobs::store::fs::trellane_file {
namespace {

using api::blobs::Bitfield;
using api::blobs::ChunkRangeSet;
using testing::batch;
using testing::make_blob;
using testing::received;
using testing::StoreDir;

// Boundaries alternate between start and end, so {0, 16} is the range of chunks 0 to 15. The
// result is dereferenced unchecked, so the list must be valid.
ChunkRangeSet set(std::vector<std::uint64_t> b) { return *ChunkRangeSet::from_boundaries(std::move(b)); }

std::string describe(const std::optional<EntryState>& s) { return s ? s->describe() : "none"; }

std::ptrdiff_t index_of(const std::vector<std::string>& log, const std::string& entry) {
  auto it = std::find(log.begin(), log.end(), entry);
  // Returns -1 for an absent entry, which is why presence is tested as >= 0.
  return it == log.end() ? -1 : it - log.begin();
}

// One batch on an absent blob: `items` (parent pairs) followed by the chunk groups `groups`, with the
// bitfield those groups make.
IoResult<BlobStorage::Written> write_groups(StoreDir& dir, const testing::TestBlob& blob, std::vector<ContentItem> items,
                                    const std::vector<std::uint64_t>& groups) {
  // The range set merges what it is given, so order and repeats in `groups` survive only in the
  // items. That lets a test send groups backwards or twice under an ordinary bitfield.
  api::blobs::ChunkRangeSet chunks;
  for (auto g : groups) {
    items.emplace_back(testing::leaf_item(blob, g));
    chunks.add(g * 16, api::blobs::chunk_count(std::min<std::uint64_t>(g * 16384 + 16384, blob.size())));
  }
  return BlobStorage::write_batch(Absent{}, items, Bitfield(std::move(chunks), blob.size()), dir.ctx(blob.hash));
}

// The data file holds each of `groups` at its place and the sizes file the blob's size in their slots
// (zeros in the others).
void expect_groups_in_files(StoreDir& dir, const testing::TestBlob& blob, const std::vector<std::uint64_t>& groups,
                            const std::string& name) {
  const auto data = dir.read(dir.options.path.data_file(blob.hash));
  // The file ends with the slot of the highest group: for groups 6, 5 and 4 it is 56 bytes, with
  // slots 0 to 3 zero. `groups` must not be empty, as the maximum is dereferenced.
  std::vector<std::uint8_t> want_sizes(8 * (*std::max_element(groups.begin(), groups.end()) + 1), 0);
  for (auto g : groups) {
    // Slots are little-endian, lowest byte first.
    for (int i = 0; i < 8; ++i) want_sizes[8 * g + i] = static_cast<std::uint8_t>(blob.size() >> (8 * i));
    const auto leaf = testing::leaf_item(blob, g);
    // Checked before comparing, so that std::equal does not read past the end of a short file. The
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_GE(data.size(), g * 16384 + leaf.data.size()) << name;
    EXPECT_TRUE(std::equal(leaf.data.span().begin(), leaf.data.span().end(), data.begin() + g * 16384))
        << name << " group " << g;
  }
  EXPECT_EQ(dir.read(dir.options.path.sizes_file(blob.hash)), want_sizes) << name;
}

TEST(BlobStorage, SmallCompleteBatchStaysInMemoryAndTouchesNoFile) {
  StoreDir dir;
  // 10000 bytes are one group, so group 0 is the whole blob and there is no pair to store.
  const auto blob = make_blob(10000);
  auto w = BlobStorage::write_batch(Absent{}, batch(blob, true, {0}), received(blob, {0}), dir.ctx(blob.hash));
  ASSERT_TRUE(w);
  const auto* complete = std::get_if<CompleteState>(&w->state.value);
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(*std::get<SharedBytes>(complete->data), blob.data);
  EXPECT_TRUE(std::get<SharedBytes>(complete->outboard)->empty());
  // Only the start is compared, because the address that follows differs from run to run.
  EXPECT_EQ(describe(w->update).rfind("Complete { data: Inline(10000, addr=", 0), 0u) << describe(w->update);
  EXPECT_NE(describe(w->update).find("outboard: NotNeeded"), std::string::npos);
  EXPECT_EQ(dir.file_count(), 0u);
  // Stronger than the file count: not even an operation that leaves no file behind was logged.
  EXPECT_TRUE(dir.fs.log().empty());
}

TEST(BlobStorage, PartialBatchWithinTheLimitGoesToSyncedFilesWithoutBitfield) {
  StoreDir dir;
  // Seven groups, the last one short, and therefore six pairs. Group 0 alone leaves the blob
  // partial.
  const auto blob = make_blob(100000);
  const auto& p = dir.options.path;
  auto w = BlobStorage::write_batch(Absent{}, batch(blob, true, {0}), received(blob, {0}), dir.ctx(blob.hash));
  ASSERT_TRUE(w);
  const auto* files = std::get_if<PartialFileState>(&w->state.value);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->bitfield, Bitfield(set({0, 16}), 100000));
  // No size is reported, although the bitfield carries 100000, because the last group, which would
  // prove it, has not arrived.
  EXPECT_EQ(describe(w->update), "Partial { size: None }");
  EXPECT_TRUE(std::filesystem::exists(p.data_file(blob.hash)));
  EXPECT_FALSE(std::filesystem::exists(p.bitfield_file(blob.hash)));
  // The batch carried every pair, so the outboard file is already whole while the data is not.
  EXPECT_EQ(dir.read(p.outboard_file(blob.hash)), blob.outboard);
  const auto log = dir.fs.log();
  const auto hex = blob.hash.to_hex();
  for (const char* suffix : {".data", ".otrl4", ".sizes4"}) EXPECT_GE(index_of(log, "sync " + hex + suffix), 0) << suffix;
  EXPECT_EQ(dir.deletions.protected_calls, 4u);  // pending deletions withdrawn before creating files
}

TEST(BlobStorage, BatchPastTheLimitCreatesTheFilesBeforeWritingAndRecordsSizes) {
  StoreDir dir;
  const auto blob = make_blob(100000);
  const auto hex = blob.hash.to_hex();
  // Groups 1 and 3 leave gaps on purpose, so slots 0 and 2 of the sizes file get no size from this
  // batch.
  auto w = BlobStorage::write_batch(Absent{}, batch(blob, true, {1, 3}), received(blob, {1, 3}), dir.ctx(blob.hash));
  ASSERT_TRUE(w);
  const auto log = dir.fs.log();
  // Matches a write to whichever file comes first, as the entries begin with the operation and
  // then name the file.
  const auto first_write = std::find_if(log.begin(), log.end(), [](const std::string& e) { return e.rfind("write", 0) == 0; });
  ASSERT_NE(first_write, log.end());
  EXPECT_LT(index_of(log, "open " + hex + ".sizes4"), first_write - log.begin());
  // Group 3 starts at 49152: slot 3 (bytes 24-31) holds the announced size.
  const auto sizes = dir.read(dir.options.path.sizes_file(blob.hash));
  // Four slots of 8 bytes, up to the highest group written.
  ASSERT_EQ(sizes.size(), 32u);
  std::uint64_t slot3 = 0;
  // Goes from byte 31 down to byte 24, so the little-endian value is rebuilt from its highest
  // byte.
  for (int i = 7; i >= 0; --i) slot3 = (slot3 << 8) | sizes[24 + i];
  EXPECT_EQ(slot3, 100000u);
  BlobFileHandle handle;
  handle.install(std::move(w->state));
  // The handle gives the announced size even though the end of the blob has not been received.
  EXPECT_EQ(*handle.current_size(), 100000u);
}

TEST(BlobStorage, LastSizeReadsTheLastWholeSlot) {
  StoreDir dir;
  const auto path = dir.root / "s.sizes4";
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t want;
  };
  // Only whole 8-byte slots count: 7 bytes hold none and give 0, 13 bytes hold one, and 16 bytes
  // hold two, of which the second is read. 0x2710 is 10000 and 0x0186a0 is 100000.
  const Case cases[] = {
      {{}, 0},
      {{1, 2, 3, 4, 5, 6, 7}, 0},
      {{0x10, 0x27, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9}, 10000},  // 13 bytes: slot 0
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xa0, 0x86, 0x01, 0, 0, 0, 0, 0}, 100000},
  };
  for (const auto& c : cases) {
    // Truncates the file, so no bytes of the previous case remain behind the new ones.
    dir.write(path, c.bytes);
    auto file = real_file_system().open(path, OpenOptions::read_write());
    EXPECT_EQ(*read_last_size(**file), c.want) << c.bytes.size();
  }
}

TEST(BlobStorage, ParentPairsAreStoredOnlyWhereTheOutboardHasPlace) {
  StoreDir dir;
  ParentItem node15;
  node15.node = 15;
  // Made-up bytes that match no hash. Finding them in the file below shows that the pair is stored
  // as sent, so checking it is up to whoever builds the items.
  for (int i = 0; i < 64; ++i) node15.pair[i] = static_cast<std::uint8_t>(i + 1);
  // 16384 bytes: node 15's right half starts at the end, the pair is skipped, the blob completes inline.
  const auto small = make_blob(16384);
  std::vector<ContentItem> items{node15, testing::leaf_item(small, 0)};
  auto w = BlobStorage::write_batch(Absent{}, items, received(small, {0}), dir.ctx(small.hash));
  ASSERT_TRUE(w);
  EXPECT_TRUE(std::get<SharedBytes>(std::get<CompleteState>(w->state.value).outboard)->empty());
  // 16385 bytes: stored at outboard offset 0.
  const auto big = make_blob(16385);
  items = {node15, testing::leaf_item(big, 0)};
  w = BlobStorage::write_batch(Absent{}, items, received(big, {0}), dir.ctx(big.hash));
  ASSERT_TRUE(w);
  const auto outboard = dir.read(dir.options.path.outboard_file(big.hash));
  ASSERT_EQ(outboard.size(), 64u);
  EXPECT_TRUE(std::equal(outboard.begin(), outboard.end(), node15.pair.begin()));
}

TEST(BlobStorage, BatchesOnStatesWithoutPartialDataChangeNothing) {
  StoreDir dir;
  const auto blob = make_blob(100000);
  auto make = [](int i) -> BlobStorage {
    switch (i) {
      case 0:
        return Initial{};
      case 1:
        return Loading{};
      case 2:
        return Poisoned{};
      default:
        // Three bytes that have nothing to do with the blob; only the kind of state is compared
        // afterwards.
        return CompleteState{std::make_shared<const std::vector<std::uint8_t>>(3, 1),
                             std::make_shared<const std::vector<std::uint8_t>>()};
    }
  };
  for (int i = 0; i < 4; ++i) {
    auto state = make(i);
    // Taken before the state is moved into the batch.
    const auto index = state.value.index();
    auto w = BlobStorage::write_batch(std::move(state), batch(blob, true, {0}), received(blob, {0}), dir.ctx(blob.hash));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->state.value.index(), index);
    // The call succeeds but gives no update, so a caller has nothing to record for an ignored
    // batch.
    EXPECT_FALSE(w->update);
  }
  EXPECT_EQ(dir.file_count(), 0u);
}

// A blob becomes complete only once the files it keeps and the directory holding their names are
// synced; with a small outboard limit both the data and the outboard stay in files.
TEST(BlobStorage, CompletionInFilesSyncsDataOutboardAndDirectoryFirst) {
  StoreDir dir;
  // Below the 384 bytes that the six pairs of this blob take, so the outboard cannot go inline.
  dir.options.inline_limits.inline_outboard_limit = 100;
  const auto blob = make_blob(100000);
  const auto hex = blob.hash.to_hex();
  auto w = BlobStorage::write_batch(Absent{}, batch(blob, true, {0, 1}), received(blob, {0, 1}), dir.ctx(blob.hash));
  ASSERT_TRUE(w);
  // The first batch syncs the same files, so only log entries from here on can show what
  // completion did.
  const auto before = dir.fs.log().size();
  // The pairs are left out because the first batch has already put them in the outboard file.
  w = BlobStorage::write_batch(std::move(w->state), batch(blob, false, {2, 3, 4, 5, 6}),
                               received(blob, {2, 3, 4, 5, 6}), dir.ctx(blob.hash));
  ASSERT_TRUE(w);
  EXPECT_EQ(describe(w->update), "Complete { data: Owned(100000), outboard: Owned }");
  const auto log = dir.fs.log();
  const std::vector<std::string> tail(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
  EXPECT_GE(index_of(tail, "sync " + hex + ".data"), 0);
  EXPECT_GE(index_of(tail, "sync " + hex + ".otrl4"), 0);
  // The directory sync has to come after the file sync: the names are made durable only once the
  // contents are.
  EXPECT_GT(index_of(tail, "sync_dir data"), index_of(tail, "sync " + hex + ".otrl4"));
  const auto& c = std::get<CompleteState>(w->state.value);
  EXPECT_EQ(std::get<SizedFile>(c.data).size, 100000u);
  EXPECT_EQ(dir.read(dir.options.path.data_file(blob.hash)), blob.data);

  // With the default limits the outboard comes back into memory.
  StoreDir dir2;
  w = BlobStorage::write_batch(Absent{}, batch(blob, true, {0, 1, 2, 3, 4, 5, 6}), received(blob, {0, 1, 2, 3, 4, 5, 6}),
                               dir2.ctx(blob.hash));
  ASSERT_TRUE(w);
  EXPECT_EQ(describe(w->update), "Complete { data: Owned(100000), outboard: Inline(384) }");
  EXPECT_EQ(*std::get<SharedBytes>(std::get<CompleteState>(w->state.value).outboard), blob.outboard);
  EXPECT_GE(index_of(dir2.fs.log(), "sync_dir data"), 0);
}

TEST(BlobStorage, ValidatedSizeGoesIntoThePartialUpdate) {
  StoreDir dir;
  const auto blob = make_blob(100000);
  // Group 6 is the last one and covers bytes 98304 to 100000. Having it is enough to confirm the
  // size, even with the six groups before it absent.
  auto w = BlobStorage::write_batch(Absent{}, batch(blob, true, {6}), received(blob, {6}), dir.ctx(blob.hash));
  ASSERT_TRUE(w);
  EXPECT_EQ(describe(w->update), "Partial { size: Some(100000) }");
  // Sends the same group again, onto the partial state the first batch returned.
  w = BlobStorage::write_batch(std::move(w->state), batch(blob, false, {6}), received(blob, {6}), dir.ctx(blob.hash));
  ASSERT_TRUE(w);
  EXPECT_EQ(describe(w->update), "Partial { size: Some(100000) }");  // also when nothing changed
}

TEST(BlobStorage, IntoCompleteOfAnEmptyBlobNeedsNoOutboard) {
  StoreDir dir;
  const auto blob = make_blob(0);
  // The files are opened directly and the state is built by hand, so that into_complete is tested
  // without a batch before it.
  auto files = open_partial_files(dir.ctx(blob.hash));
  ASSERT_TRUE(files);
  // The order is data, outboard, sizes, the same order in which PartialFileState takes them.
  auto& [d, o, s] = *files;
  PartialFileState state{Bitfield(), std::move(d), std::move(o), std::move(s)};
  auto done = std::move(state).into_complete(dir.ctx(blob.hash), 0);
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::get<SharedBytes>(done->first.data)->empty());
  EXPECT_TRUE(std::get<SharedBytes>(done->first.outboard)->empty());
  EXPECT_NE(done->second.describe().find("Inline(0, addr="), std::string::npos) << done->second.describe();
  EXPECT_NE(done->second.describe().find("outboard: NotNeeded }"), std::string::npos) << done->second.describe();
}

// Every failing file operation of a batch fails the batch, leaves the handle poisoned and leaks nothing.
TEST(BlobStorage, AFailedBatchPoisonsTheHandleAtEveryOperation) {
  const auto blob = make_blob(100000);
  // Has no upper bound: each round lets a later operation fail, in a fresh directory, until the
  // batch has no operation left at that position and succeeds.
  for (std::uint64_t n = 0;; ++n) {
    StoreDir dir;
    dir.fs.fail_at = n;
    BlobFileHandle handle;
    handle.install(Absent{});
    auto r = handle.write_batch(batch(blob, true, {0, 1, 2}), received(blob, {0, 1, 2}), dir.ctx(blob.hash));
    if (r) {
      // Rounds 0 to 5 at least must have failed. Without this check the test would pass in round 0
      // if no fault were ever injected.
      EXPECT_GT(n, 5u);
      break;
    }
    // The cause reaches the caller unchanged; later reads of the handle report the poisoning
    // instead.
    EXPECT_EQ(r.error().message(), "injected fault");
    EXPECT_EQ(handle.current_size().error().message(), "poisoned storage");
    EXPECT_EQ(handle.bitfield().error().message(), "poisoned storage");
    const auto v = handle.version();
    int woken = 0;
    handle.add_watcher([&] { ++woken; });
    // Completing a poisoned handle leaves it poisoned, yet the version still moves by 2 and the
    // watcher is woken once. Watchers therefore have to look at the state again and not take a
    // wake-up as a change.
    handle.complete_with(std::make_shared<const std::vector<std::uint8_t>>(),
                         std::make_shared<const std::vector<std::uint8_t>>());
    EXPECT_EQ(handle.version(), v + 2);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(handle.bitfield().error().message(), "poisoned storage");
  }
}

TEST(BlobFileHandle, ReadsOfUnloadedStatesFailWithTheirNames) {
  BlobFileHandle handle;
  EXPECT_EQ(handle.current_size().error().message(), "initial");
  handle.install(Loading{});
  EXPECT_EQ(handle.bitfield().error().message(), "loading");
  handle.install(Absent{});
  // Absent is reported as a not-found error, unlike the two states above, which are told apart by
  // message.
  EXPECT_TRUE(handle.bitfield().error().is_not_found());
  // Two installs led here; the failed reads in between do not count.
  EXPECT_EQ(handle.version(), 4u);
}

TEST(BlobFileHandle, ShutdownPersistWritesTheChecksummedBitfield) {
  StoreDir dir;
  const auto blob = make_blob(100000);
  BlobFileHandle handle;
  handle.install(Absent{});
  ASSERT_TRUE(handle.write_batch(batch(blob, true, {0}), received(blob, {0}), dir.ctx(blob.hash)));
  // Taken after the batch, so the comparison below covers the shutdown write alone: it poisons the
  // handle without moving the version.
  const auto v = handle.version();
  handle.persist_on_shutdown(dir.ctx(blob.hash));
  EXPECT_EQ(handle.version(), v);
  EXPECT_EQ(handle.bitfield().error().message(), "poisoned storage");
  const auto image = dir.read(dir.options.path.bitfield_file(blob.hash));
  // A 32-byte BLAKE3 digest followed by 6 bytes of payload. The digest covers the payload only,
  // not itself.
  ASSERT_EQ(image.size(), 38u);
  const std::vector<std::uint8_t> payload(image.begin() + 32, image.end());
  EXPECT_EQ(payload, (std::vector<std::uint8_t>{0x03, 0xa0, 0x8d, 0x06, 0x00, 0x10}));
  const auto digest = platform::blake3::hash(payload);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), image.begin()));
  EXPECT_EQ(encode_bitfield_image(Bitfield(set({0, 16}), 100000)), image);
}

// The groups of a batch that follow each other in the data file go to it in one write (up to 32
// groups a write), from the items' own bytes; a group that does not continue the run (a gap, going
// backwards, the same group again) starts a new write. The files hold what the items say either way,
// also where the pairs and slots of a batch outgrow the few that are gathered on the stack.
TEST(BlobStorage, ConsecutiveGroupsOfABatchGoToTheDataFileAsOneWrite) {
  // The last group has just 500 bytes, so the longest run also ends in a short piece.
  const auto blob = make_blob(299 * 16384 + 500);  // 300 groups
  std::vector<std::uint64_t> all(300);
  std::iota(all.begin(), all.end(), 0);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> groups;
    std::size_t data_writes;
  };
  // The expected writes follow from the runs: 300 groups at 32 a write need 9 full writes and one
  // of 12 groups. 0-2, 5-6 and 9-10 make three, and 1, 2, 2, 3 splits between the two 2s into two.
  const Case cases[] = {
      {"one run", {0, 1, 2, 3, 4}, 1},
      {"more groups than one write takes, up to the short last one", all, 10},
      {"runs with gaps", {0, 1, 2, 5, 6, 9, 10}, 3},
      {"backwards", {6, 5, 4}, 3},
      {"a group twice", {1, 2, 2, 3}, 2},
  };
  for (const auto& c : cases) {
    StoreDir dir;
    auto w = write_groups(dir, blob, testing::parent_items(blob), c.groups);
    ASSERT_TRUE(w) << c.name;
    const auto log = dir.fs.log();
    // The full entry with its suffix is counted, so writes to the outboard and sizes files do not
    // add to the number.
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), "write " + blob.hash.to_hex() + ".data")),
              c.data_writes)
        << c.name;
    expect_groups_in_files(dir, blob, c.groups, c.name);
    // The case with all groups completes the blob, and where the outboard then lives depends on
    // the inline limit. The others stay partial and keep it in its file.
    if (c.groups.size() < all.size()) {
      EXPECT_EQ(dir.read(dir.options.path.outboard_file(blob.hash)), blob.outboard) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs::trellane_file

namespace corvane_blobs::store::fs::trellane_file {
namespace {

// While an entity holds a partial blob's files, the delete set cannot unlink them; once the state is
// gone they can be removed.
TEST(BlobStorage, HeldPartialFilesAreDeferredByTheDeleteSet) {
  testing::StoreDir dir;
  const auto blob = testing::make_blob(100000);
  const auto& p = dir.options.path;
  auto w = BlobStorage::write_batch(Absent{}, testing::batch(blob, true, {1}), testing::received(blob, {1}),
                                    dir.ctx(blob.hash));
  ASSERT_TRUE(w);
  for (auto path : {p.data_file(blob.hash), p.outboard_file(blob.hash), p.sizes_file(blob.hash)}) {
    EXPECT_EQ(*dir.registry.remove_unless_open(dir.fs, path), OpenFileRegistry::RemoveOutcome::Deferred) << path;
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // Drops the partial state and with it the open files, after which the registry no longer holds
  // back the removal.
  w->state = Poisoned{};
  EXPECT_EQ(*dir.registry.remove_unless_open(dir.fs, p.data_file(blob.hash)), OpenFileRegistry::RemoveOutcome::Removed);
}

TEST(BlobFileHandle, CompleteWithReplacesOnlyAbsentOrPartialStates) {
  auto bytes = [](std::size_t n) { return std::make_shared<const std::vector<std::uint8_t>>(n, 9); };
  BlobFileHandle handle;
  handle.install(Absent{});
  // No batch is needed: an absent blob takes the given data and outboard and counts as having all
  // chunks.
  handle.complete_with(bytes(5), bytes(0));
  EXPECT_EQ(handle.bitfield()->size(), 5u);
  EXPECT_TRUE(handle.bitfield()->ranges().is_all());
  const auto v = handle.version();
  handle.complete_with(bytes(7), bytes(0));  // already complete: keeps its content
  EXPECT_EQ(*handle.current_size(), 5u);
  // The version moves by 2 even though the call changed nothing, the same as for a poisoned
  // handle.
  EXPECT_EQ(handle.version(), v + 2);
  handle.install(Initial{});
  // An initial state is not replaced either; it goes on failing reads with its own name.
  handle.complete_with(bytes(7), bytes(0));
  EXPECT_EQ(handle.current_size().error().message(), "initial");
}

}  // namespace
}  // namespace corvane_blobs::store::fs::trellane_file

namespace corvane_blobs::store::fs::trellane_file {
namespace {

// Inline limits are inclusive, for data and outboard alike, on both roads to a complete blob.
TEST(BlobStorage, InlineLimitsAreInclusive) {
  struct Case {
    std::uint64_t size;
    std::uint64_t data_limit, outboard_limit;
    const char* data;
    const char* outboard;
  };
  // Pairs are one fewer than groups: 49152 bytes are 3 groups and 128 bytes of outboard, 49153
  // bytes are 4 groups and 192. Inline data is matched without the closing bracket because an
  // address follows the size.
  const Case cases[] = {
      {16384, 16384, 16384, "Inline(16384", "NotNeeded"},
      {16385, 16384, 16384, "Owned(16385)", "Inline(64)"},
      {3 * 16384, 16384, 128, "Owned(49152)", "Inline(128)"},  // outboard exactly at the limit
      {3 * 16384 + 1, 16384, 128, "Owned(49153)", "Owned"},     // 192 bytes: one pair over
      {40000, 40000, 16384, "Inline(40000", "Inline(128)"},
  };
  for (const auto& c : cases) {
    // Both orders must lead to the same placement: completing from files already on disk, and
    // completing in a single batch from the absent state.
    for (bool parents_first : {true, false}) {
      testing::StoreDir dir;
      dir.options.inline_limits = {c.data_limit, c.outboard_limit};
      const auto blob = testing::make_blob(c.size);
      std::vector<ContentItem> leaves;
      for (std::uint64_t g = 0; g < blob.groups(); ++g) leaves.emplace_back(testing::leaf_item(blob, g));
      BlobStorage state = Absent{};
      std::vector<ContentItem> items = testing::parent_items(blob);
      if (parents_first) {
        // The parents alone leave the blob partial in files; the leaves then complete it there.
        auto w = BlobStorage::write_batch(std::move(state), items, Bitfield(ChunkRangeSet(), c.size), dir.ctx(blob.hash));
        ASSERT_TRUE(w);
        // Holds for 16384 bytes too, where there are no pairs and the first batch carries no items
        // at all.
        ASSERT_TRUE(std::holds_alternative<PartialFileState>(w->state.value));
        state = std::move(w->state);
        // Leaves only the leaves for the second batch, so the pairs must come from the outboard
        // file.
        items.clear();
      }
      items.insert(items.end(), leaves.begin(), leaves.end());
      auto w = BlobStorage::write_batch(std::move(state), items, Bitfield(ChunkRangeSet::all(), c.size), dir.ctx(blob.hash));
      ASSERT_TRUE(w);
      const auto update = w->update;
      const auto text = describe(update);
      EXPECT_NE(text.find(std::string("data: ") + c.data), std::string::npos) << c.size << ": " << text;
      EXPECT_NE(text.find(std::string("outboard: ") + c.outboard), std::string::npos) << c.size << ": " << text;
    }
  }
}

// A batch's adjacent slots and pairs go to their files as runs: whatever the order and the gaps, and
// with a pair sent twice, the files hold what the items say, the last item winning.
TEST(BlobStorage, BatchWritesLandAsTheItemsSayWhateverTheirOrder) {
  const auto blob = make_blob(10 * 16384 + 500);  // 11 groups
  auto pairs = testing::parent_items(blob);
  // parent_items goes by node number, which need not be the order in the file, so the pairs are
  // sorted by offset to make the adjacent and the reversed case what they claim to be.
  std::sort(pairs.begin(), pairs.end(), [&](const ContentItem& a, const ContentItem& b) {
    const auto at = [&](const ContentItem& i) {
      // The shift undoes the chunk units of parent_items: node 31 becomes 1 again.
      return *trellane::outboard_offset(trellane::TreeNode{std::get<ParentItem>(i).node >> 4}, blob.size());
    };
    return at(a) < at(b);
  });
  auto reversed = pairs;
  std::reverse(reversed.begin(), reversed.end());
  auto twice = pairs;
  ParentItem wrong = std::get<ParentItem>(pairs[3]);
  wrong.pair.fill(0xEE);
  // Puts the wrong pair at index 3 and moves the right one to index 4, a repeat side by side. The
  // two appended below repeat it far from its first place, again with the right pair last.
  twice.insert(twice.begin() + 3, wrong);  // the right pair comes after it
  twice.push_back(wrong);
  twice.push_back(pairs[3]);
  struct Case {
    const char* name;
    std::vector<ContentItem> pairs;
    std::vector<std::uint64_t> groups;  // all but group 9: the blob stays partial, in its files
  };
  // Group 10 is the last and shortest, so the first two cases hold the end of the blob and still
  // have a gap at 9.
  const Case cases[] = {
      {"in outboard order", pairs, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}},
      {"backwards, with gaps", reversed, {10, 8, 3, 2, 0}},
      {"a pair twice", twice, {1, 2, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    StoreDir dir;
    auto w = write_groups(dir, blob, c.pairs, c.groups);
    ASSERT_TRUE(w) << c.name;
    // The files are compared next, which relies on the blob still being partial and keeping its
    // outboard there.
    ASSERT_NE(std::get_if<PartialFileState>(&w->state.value), nullptr) << c.name;
    EXPECT_EQ(dir.read(dir.options.path.outboard_file(blob.hash)), blob.outboard) << c.name;
    expect_groups_in_files(dir, blob, c.groups, c.name);
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs::trellane_file
