#include "corvane_blobs/store/fs/blob_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "corvane_blobs/store/fs/store_fixture.h"
#include "support/async/turns.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::store::fs {
namespace {

using api::blobs::Bitfield;
using api::blobs::ChunkRangeSet;
using platform::log::Level;
using trellane_file::Absent;
using testing::batch;
using testing::make_blob;
using testing::received;
using testing::TestBlob;

class BlobStateTest : public testing::StoreFixture {};

std::string error_text(const IoResult<api::blobs::Bitfield>& r) { return r ? "ok" : r.error().message(); }

TEST_F(BlobStateTest, EmptyBlobLoadsCompleteWithoutAskingTheDatabase) {
  auto h = handle();
  load(h, Hash::of({}));
  EXPECT_EQ(gate_.gets, 0);
  ASSERT_TRUE(h->current_size());
  EXPECT_EQ(*h->current_size(), 0u);
  EXPECT_EQ(*h->bitfield(), Bitfield(ChunkRangeSet::all(), 0));
}

TEST_F(BlobStateTest, HashWithoutEntryLoadsAbsentAndALoadedHandleIsNotLoadedAgain) {
  const auto blob = make_blob(5000);
  auto h = handle();
  load(h, blob.hash);
  ASSERT_FALSE(h->current_size());
  EXPECT_TRUE(h->current_size().error().is_not_found());
  load(h, blob.hash);
  EXPECT_EQ(gate_.gets, 1);
}

TEST_F(BlobStateTest, CompleteEntriesOpenTheirDataOrPoisonTheHandle) {
  const auto blob = make_blob(100000);
  const auto elsewhere = dir_.root / "outside.bin";
  dir_.write(elsewhere, blob.data);
  const auto data_file = dir_.options.path.data_file(blob.hash);
  const auto outboard_file = dir_.options.path.outboard_file(blob.hash);
  struct Case {
    const char* name;
    EntryState entry;
    bool data_file, outboard_file;
    std::string want;  // "ok" or the error of every later read
  };
  const auto inline_outboard =
      InlineOutboard{std::make_shared<const std::vector<std::uint8_t>>(blob.outboard)};
  const Case cases[] = {
      {"owned", EntryState::complete(OwnedData{100000}, OwnedOutboard{}), true, true, "ok"},
      {"owned data missing", EntryState::complete(OwnedData{100000}, OwnedOutboard{}), false, true,
       "poisoned storage"},
      {"owned outboard missing", EntryState::complete(OwnedData{100000}, OwnedOutboard{}), true, false,
       "poisoned storage"},
      {"external, first path opened", EntryState::complete(ExternalData{{elsewhere.string(), "/nonexistent"}, 100000},
                                                            inline_outboard),
       false, false, "ok"},
      {"external without a path", EntryState::complete(ExternalData{{}, 100000}, inline_outboard), false, false,
       "poisoned storage"},
      {"external path missing", EntryState::complete(ExternalData{{"/nonexistent"}, 100000}, inline_outboard), false,
       false, "poisoned storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_file);
    std::filesystem::remove(outboard_file);
    if (c.data_file) dir_.write(data_file, blob.data);
    if (c.outboard_file) dir_.write(outboard_file, blob.outboard);
    record(blob.hash, c.entry);
    auto h = handle();
    load(h, blob.hash);
    EXPECT_EQ(error_text(h->bitfield()), c.want);
    if (c.want == "ok") {
      EXPECT_EQ(*h->bitfield(), Bitfield(ChunkRangeSet::all(), 100000));
      EXPECT_EQ(*h->current_size(), 100000u);
    }
  }
}

TEST_F(BlobStateTest, InlineCompleteEntryLoadsItsBytes) {
  const auto blob = make_blob(3000);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(blob.data);
  record(blob.hash, EntryState::complete(InlineData{bytes}, NotNeededOutboard{}));
  auto h = handle();
  load(h, blob.hash);
  EXPECT_EQ(*h->current_size(), 3000u);
  h->read([&](const trellane_file::BlobStorage& s) {
    const auto& complete = std::get<trellane_file::CompleteState>(s.value);
    EXPECT_EQ(*std::get<SharedBytes>(complete.data), blob.data);
  });
}

TEST_F(BlobStateTest, FailedLookupPoisons) {
  const auto blob = make_blob(5000);
  auto [dead_db, dead_rx] = meta::meta_channel();
  { auto gone = std::move(dead_rx); }
  auto h = handle();
  run(load_trellane_file_state(h, dir_.ctx(blob.hash), dead_db));
  EXPECT_EQ(error_text(h->bitfield()), "poisoned storage");
}

// The three files of a partial blob in place, every chunk present, but no ".bitfield" and a
// `Partial` entry (a crash after the last write, before the blob was recorded complete).
TEST_F(BlobStateTest, PartialEntryWhoseFilesAreCompleteIsRecordedComplete) {
  test_support::CapturedLog log("corvane_blobs::store::fs::trellane_file=debug");
  const auto blob = make_blob(100000);
  dir_.write(dir_.options.path.data_file(blob.hash), blob.data);
  dir_.write(dir_.options.path.outboard_file(blob.hash), blob.outboard);
  std::vector<std::uint8_t> sizes;
  for (std::uint64_t g = 0; g < blob.groups(); ++g) {
    for (int i = 0; i < 8; ++i) sizes.push_back(static_cast<std::uint8_t>(blob.size() >> (8 * i)));
  }
  dir_.write(dir_.options.path.sizes_file(blob.hash), sizes);
  record(blob.hash, EntryState::partial(100000));
  auto h = handle();
  load(h, blob.hash);
  EXPECT_TRUE(log.contains(Level::Debug, "corvane_blobs::store::fs::trellane_file", "File was reconstructed as complete"));
  EXPECT_EQ(*h->bitfield(), Bitfield(ChunkRangeSet::all(), 100000));
  auto stored = entry(blob.hash);
  ASSERT_TRUE(stored && stored->is_complete());
  EXPECT_TRUE(std::holds_alternative<OwnedData>(stored->as_complete()->data_location));
}

TEST_F(BlobStateTest, PartialEntryLoadsItsFilesAndTheStopHookWritesTheBitfield) {
  const auto blob = make_blob(100000);
  {
    auto h = handle();
    load(h, blob.hash);
    ASSERT_TRUE(write(h, blob, true, {0, 1}));
    test_support::CapturedLog log("trace");
    entity_stop_hook(blob.hash, *h, dir_.ctx(blob.hash), EntityStopCause::Idle);
    EXPECT_TRUE(log.contains(Level::Trace, "corvane_blobs::store::fs", "persist " + blob.hash.debug() + " due to Idle"));
    bool in_span = false;
    for (const auto& e : log.events()) {
      if (e.message.find("writing bitfield for hash") != std::string::npos) {
        in_span = e.line.find("persist{hash=" + blob.hash.short_text() + "}") != std::string::npos;
      }
    }
    EXPECT_TRUE(in_span);
    EXPECT_EQ(error_text(h->bitfield()), "poisoned storage");
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.options.path.bitfield_file(blob.hash)));
  auto stored = entry(blob.hash);
  ASSERT_TRUE(stored && stored->as_partial());
  auto h = handle();
  load(h, blob.hash);
  EXPECT_EQ(*h->bitfield(), received(blob, {0, 1}));
}

TEST_F(BlobStateTest, WriteBatchTracesAndRecordsTheEntry) {
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  const auto blob = make_blob(100000);
  auto h = handle();
  load(h, blob.hash);
  const auto version = h->version();
  ASSERT_TRUE(write(h, blob, true, {0}));
  EXPECT_GT(h->version(), version);
  EXPECT_TRUE(log.contains(Level::Trace, "corvane_blobs::store::fs",
                           "write_batch bitfield=" + received(blob, {0}).to_string() + " batch=" +
                               std::to_string(batch(blob, true, {0}).size())));
  auto stored = entry(blob.hash);  // the queued update is applied before this read
  ASSERT_TRUE(stored && stored->as_partial());
  // The rest makes it complete; a batch on a complete blob succeeds and writes nothing.
  ASSERT_TRUE(write(h, blob, false, {1, 2, 3, 4, 5, 6}));
  stored = entry(blob.hash);
  ASSERT_TRUE(stored && stored->is_complete());
  const auto ops = dir_.fs.operations();
  ASSERT_TRUE(write(h, blob, false, {6}));
  EXPECT_EQ(dir_.fs.operations(), ops);
}

TEST_F(BlobStateTest, WriteBatchFailsOnAStateThatCannotTakeData) {
  const auto blob = make_blob(100000);
  // Not loaded: refused, still `Initial`.
  auto h = handle();
  auto r = write(h, blob, true, {0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write batch failed");
  EXPECT_EQ(error_text(h->bitfield()), "initial");
  // A failing storage write poisons; every later batch fails too instead of reporting data it never stored.
  load(h, blob.hash);
  dir_.fs.fail_at = dir_.fs.operations();
  r = write(h, blob, true, {0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write batch failed");
  EXPECT_EQ(r.error().kind(), platform::error::IoKind::Other);
  ASSERT_NE(r.error().cause(), nullptr);  // the file system's own error, kept for the report
  EXPECT_NE(r.error().chain(), "write batch failed");
  dir_.fs.fail_at.reset();
  r = write(h, blob, true, {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write batch failed");
  EXPECT_EQ(error_text(h->bitfield()), "poisoned storage");
  EXPECT_FALSE(entry(blob.hash));
}

TEST_F(BlobStateTest, TwoLoadsAtOnceAskTheDatabaseOnce) {
  const auto blob = make_blob(5000);
  auto h = handle();
  gate_.hold = true;
  auto first = platform::async::spawn(*rt_, load_trellane_file_state(h, dir_.ctx(blob.hash), *db_));
  await_gets(1);
  // The second load runs as far as it can on its worker (it needs nothing from outside to finish
  // early or to ask the database) before it is looked at.
  auto second = platform::async::spawn(*rt_, load_trellane_file_state(h, dir_.ctx(blob.hash), *db_),
                                       platform::async::Placement::worker(0));
  EXPECT_FALSE(test_support::async::finished_after_turns(*rt_, second, 0));
  EXPECT_TRUE(h->is_loading());
  release();
  run(join(std::move(first)));
  run(join(std::move(second)));
  EXPECT_EQ(gate_.gets, 1);
  EXPECT_TRUE(h->current_size().error().is_not_found());
}

TEST_F(BlobStateTest, AbortedLoaderLetsItsWaiterLoad) {
  const auto blob = make_blob(5000);
  auto h = handle();
  gate_.hold = true;
  auto loader = platform::async::spawn(*rt_, load_trellane_file_state(h, dir_.ctx(blob.hash), *db_));
  await_gets(1);
  auto waiter = platform::async::spawn(*rt_, load_trellane_file_state(h, dir_.ctx(blob.hash), *db_));
  loader.abort();
  run(join(std::move(loader)));
  // The waiter becomes the loader and asks again.
  await_gets(2);
  release();
  run(join(std::move(waiter)));
  EXPECT_TRUE(h->current_size().error().is_not_found());
}

}  // namespace
}  // namespace corvane_blobs::store::fs
