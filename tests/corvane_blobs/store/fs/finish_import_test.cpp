/*
 * Takes entries made by the real import step through finish_import and checks what is left behind:
 * the single progress item, the database entry, the files on disk and the recorded file
 * operations. import_file and import_memory produce the entry, finish() consumes it, and entry_of
 * and temp_count read the result. All of them work on the fixture's one directory, database and
 * runtime. Options that steer where data goes are therefore changed before the import whose entry
 * they should affect.
 */
#include "corvane_blobs/store/fs/finish_import.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "corvane_blobs/store/fs/import/import_bytes.h"
#include "corvane_blobs/store/fs/import/import_path.h"
#include "corvane_blobs/store/fs/meta/meta_fixture.h"
#include "corvane_blobs/store/fs/store_meta_fixture.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::store::fs {
namespace {

using api::blobs::ImportMode;
using import::ImportEntry;
using import::ImportProgressItem;
using platform::log::Level;
using trellane_file::testing::make_blob;
using trellane_file::testing::TestBlob;

class FinishImportTest : public testing::StoreMetaTest {
 protected:
  // An entry from the real import of a file at `path`.
  ImportEntry import_file(const std::filesystem::path& path, ImportMode mode) {
    // Nothing reads rx while block_on runs the import, so the buffer has to hold every progress
    // item: a send that waited for room would never be woken.
    auto [tx, rx] = platform::async::channel<ImportProgressItem>(4096);
    auto r = rt_->block_on(import::import_path({path, mode, format::ContentFormat::Raw, {}}, import_ctx(), tx));
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }
  ImportEntry import_memory(std::vector<std::uint8_t> data) {
    auto [tx, rx] = platform::async::channel<ImportProgressItem>(4096);
    auto r = rt_->block_on(import::import_bytes({::corvane_blobs::util::Bytes(std::move(data)), format::ContentFormat::Raw, {}},
                                                import_ctx(), tx));
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }
  // Finishes `entry` on `handle` and returns the one item sent ("Finished" or the error's message).
  std::string finish(ImportEntry entry, std::shared_ptr<BlobFileHandle> handle = nullptr) {
    // Tests that don't look at the handle afterwards get a fresh one.
    if (!handle) handle = std::make_shared<BlobFileHandle>();
    // Room for more than the one expected item, so a surplus item shows up in the count below
    // instead of stalling the finish.
    auto [tx, rx] = platform::async::channel<ImportProgressItem>(4);
    // Copied out first, because the entry is moved away in the same call that needs the hash for
    // its context.
    const Hash hash = entry.hash;
    ::corvane_blobs::util::TempTag tag(format::HashAndFormat{hash, format::ContentFormat::Raw});
    rt_->block_on(finish_import(handle, dir_.ctx(hash), *db_, std::move(entry), std::move(tag), tx));
    std::vector<std::string> items;
    // The finish has already returned, so whatever it sent is in the buffer and try_recv can drain
    // it without waiting. Items other than Finished and Failed are dropped uncounted.
    while (auto item = rx.try_recv()) {
      if (std::holds_alternative<ImportProgressItem::Finished>(item->value)) {
        items.push_back("Finished");
      } else if (auto* f = std::get_if<ImportProgressItem::Failed>(&item->value)) {
        items.push_back(f->error.message());
      }
    }
    EXPECT_EQ(items.size(), 1u);
    // With no item at all the result is empty, which also fails a caller's comparison with
    // "Finished".
    return items.empty() ? "" : items[0];
  }
  // Two layers come back: the outer one is the database call, the inner optional is empty when the
  // hash has no entry. A failed call is reported here and then looks like a missing entry.
  std::optional<EntryState> entry_of(const Hash& hash) {
    auto got = rt_->block_on(db_->get(hash));
    EXPECT_TRUE(got);
    return got ? std::move(*got) : std::nullopt;
  }
  // Puts the source file directly under the root, where temp_count does not see it. A test that
  // needs two sources at once passes its own name for the second.
  std::filesystem::path outside(const TestBlob& b, const char* name = "outside.bin") {
    const auto p = dir_.root / name;
    dir_.write(p, b.data);
    return p;
  }
  // Counts only the direct children of the temp directory, so zero means that no import file was
  // left there.
  std::size_t temp_count() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir_.options.path.temp_path), {}));
  }

};

TEST_F(FinishImportTest, EachSourceEndsInItsEntryStateAndItsFiles) {
  // 10 bytes inline; a 1 MiB copy with both temporary files moved (its 4032-byte outboard is kept in a
  // file below a lowered outboard limit); a 1 MiB outside file referenced where it is.
  const auto small = make_blob(10, 1);
  auto e = import_memory(small.data);
  EXPECT_EQ(finish(std::move(e)), "Finished");
  auto s = entry_of(small.hash);
  ASSERT_TRUE(s);
  // This reference points into s, so it must not be used once s is assigned the next entry.
  auto& c = std::get<EntryState::Complete>(s->value);
  EXPECT_EQ(*std::get<InlineData>(c.data_location).bytes, small.data);
  EXPECT_TRUE(std::holds_alternative<NotNeededOutboard>(c.outboard_location));
  EXPECT_EQ(dir_.file_count(), 0u);

  dir_.options.inline_limits.inline_outboard_limit = 1000;
  const auto big = make_blob(1 << 20, 2);
  auto copied = import_file(outside(big), ImportMode::Copy);
  // One file for the data and one for the outboard, which shows that the finish below has two
  // renames to do.
  EXPECT_EQ(temp_count(), 2u);
  // The test keeps its own handle to check that the finish updates the open blob too, and not only
  // the database.
  auto h = std::make_shared<BlobFileHandle>();
  EXPECT_EQ(finish(std::move(copied), h), "Finished");
  EXPECT_EQ(temp_count(), 0u);
  EXPECT_EQ(dir_.read(dir_.options.path.data_file(big.hash)), big.data);
  EXPECT_EQ(dir_.read(dir_.options.path.outboard_file(big.hash)), big.outboard);
  EXPECT_EQ(*h->current_size(), big.size());
  s = entry_of(big.hash);
  auto& owned = std::get<EntryState::Complete>(s->value);
  EXPECT_EQ(std::get<OwnedData>(owned.data_location).size, big.size());
  EXPECT_TRUE(std::holds_alternative<OwnedOutboard>(owned.outboard_location));

  // The 4032 bytes of an outboard for 1 MiB now fit under the limit, so this one is expected
  // inside the entry and not in a file.
  dir_.options.inline_limits.inline_outboard_limit = 16384;
  const auto other = make_blob(1 << 20, 3);
  const auto path = outside(other, "referenced.bin");
  EXPECT_EQ(finish(import_file(path, ImportMode::TryReference)), "Finished");
  // A referenced file stays the user's: it is neither moved nor changed, and no copy appears in
  // the owned place.
  EXPECT_EQ(dir_.read(path), other.data);
  s = entry_of(other.hash);
  auto& ext = std::get<EntryState::Complete>(s->value);
  EXPECT_EQ(std::get<ExternalData>(ext.data_location).paths, std::vector<std::string>{path.string()});
  EXPECT_EQ(*std::get<InlineOutboard>(ext.outboard_location).bytes, other.outboard);
  EXPECT_FALSE(std::filesystem::exists(dir_.options.path.data_file(other.hash)));
}

// Both imports run before either finish, so each entry has temp files of its own and the second
// finish meets a data file that is already in place. It must still succeed and leave no temp file.
TEST_F(FinishImportTest, TheSameContentTwiceEndsInOneCopyOfItsFiles) {
  const auto blob = make_blob(100000, 4);
  const auto path = outside(blob);
  auto first = import_file(path, ImportMode::Copy);
  auto second = import_file(path, ImportMode::Copy);
  EXPECT_EQ(finish(std::move(first)), "Finished");
  EXPECT_EQ(finish(std::move(second)), "Finished");
  EXPECT_EQ(dir_.read(dir_.options.path.data_file(blob.hash)), blob.data);
  // The one file is the data file; the limits are left at the fixture's values here, and the
  // outboard does not become a second file.
  EXPECT_EQ(dir_.file_count(), 1u);
  EXPECT_EQ(temp_count(), 0u);
}

TEST_F(FinishImportTest, AFailedRenameLogsOneErrorAndRecordsNothing) {
  const auto blob = make_blob(100000, 5);
  auto e = import_file(outside(blob), ImportMode::Copy);
  // The path is copied now because finish moves the entry away.
  const auto temp = std::get<import::ImportSource::TempFile>(e.source.value).path;
  // The owned place is taken by a directory: the rename cannot replace it.
  std::filesystem::create_directories(dir_.options.path.data_file(blob.hash) / "x");
  // Capturing starts after the import, so the error count covers the finish alone.
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  const auto item = finish(std::move(e));
  EXPECT_NE(item, "Finished");
  std::size_t errors = 0;
  for (const auto& ev : log.events()) errors += ev.level == Level::Error ? 1 : 0;
  EXPECT_EQ(errors, 1u);
  EXPECT_TRUE(log.contains(Level::Error, "corvane_blobs::store::fs",
                           "failed to move temp file " + temp.string() + " to owned data location "));
  // The temp file survives the failed rename, and no entry may claim data that never reached its
  // owned place.
  EXPECT_TRUE(std::filesystem::exists(temp));
  EXPECT_FALSE(entry_of(blob.hash).has_value());
}

TEST_F(FinishImportTest, TemporaryFilesAreSyncedBeforeTheirRenamesAndTheDirectoryAfter) {
  dir_.options.inline_limits.inline_outboard_limit = 1000;
  const auto blob = make_blob(1 << 20, 6);
  auto e = import_file(outside(blob), ImportMode::Copy);
  // The file-system log is matched by bare file names, which have to be read before the entry is
  // moved.
  const auto data_temp = std::get<import::ImportSource::TempFile>(e.source.value).path.filename().string();
  const auto ob_temp = std::get<import::ImportOutboard::File>(e.outboard.value).path.filename().string();
  EXPECT_EQ(finish(std::move(e)), "Finished");
  const auto log = dir_.fs.log();
  // Gives the position of the first match, or log.size() when there is none. A missing sync
  // therefore sorts after its rename and fails the check.
  auto at = [&](const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) - log.begin();
  };
  const auto data_rename = at("rename " + data_temp + " " + blob.hash.to_hex() + ".data");
  const auto ob_rename = at("rename " + ob_temp + " " + blob.hash.to_hex() + ".otrl4");
  // Without this a missing rename would sit at log.size(), and a sync anywhere in the log would
  // pass as coming before it.
  ASSERT_LT(data_rename, static_cast<std::ptrdiff_t>(log.size()));
  ASSERT_LT(ob_rename, static_cast<std::ptrdiff_t>(log.size()));
  EXPECT_LT(at("sync " + data_temp), data_rename);
  EXPECT_LT(at("sync " + ob_temp), ob_rename);
  // The search starts at the later of the two renames, since a directory sync before it would not
  // cover that rename. With renames at 7 and 9, a sync_dir at 8 does not count but one at 10 does.
  const auto dir_sync = std::find(log.begin() + std::max(data_rename, ob_rename), log.end(), "sync_dir data");
  EXPECT_NE(dir_sync, log.end());
}

TEST_F(FinishImportTest, EveryFailingFileOperationGivesOneFailedItemAndNoUnsyncedCompleteEntry) {
  dir_.options.inline_limits.inline_outboard_limit = 1000;
  const auto blob = make_blob(1 << 20, 7);
  const auto path = outside(blob);
  // Each round lets a later operation of the finish fail. Once n lies beyond the last operation no
  // fault is hit, the finish succeeds and the loop ends.
  for (std::uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    // A fault after a rename can leave the owned files in place, so each round removes them first;
    // removing a missing file is no error.
    std::filesystem::remove(dir_.options.path.data_file(blob.hash));
    std::filesystem::remove(dir_.options.path.outboard_file(blob.hash));
    // The import must run without a fault, as only the operations of the finish are being tested.
    dir_.fs.fail_at.reset();
    auto e = import_file(path, ImportMode::Copy);
    const std::uint64_t before = dir_.fs.operations();
    // The fault position is counted from the operations already done, which keeps the import and
    // earlier rounds out of it.
    dir_.fs.fail_at = before + n;
    const auto item = finish(std::move(e));
    dir_.fs.fail_at.reset();
    const auto log = dir_.fs.log();
    // Looks only at log entries added since the import, so a directory sync from an earlier round
    // cannot satisfy the check.
    const bool dir_synced = std::find(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(), "sync_dir data") != log.end();
    auto state = entry_of(blob.hash);
    if (item == "Finished") {
      EXPECT_TRUE(dir_synced);
      ASSERT_TRUE(state);
      break;
    }
    EXPECT_EQ(item, "injected fault");
    // A recorded complete entry implies its directory was synced first.
    if (state) {
      EXPECT_TRUE(dir_synced);
    }
    // Bounds the loop, which would otherwise run for ever if the finish never succeeded.
    ASSERT_LT(n, 20u);
  }
}

TEST_F(FinishImportTest, AFinishOverAPartialBlobInMemoryCompletesIt) {
  const auto blob = make_blob(40000, 8);
  auto h = std::make_shared<BlobFileHandle>();
  // The new handle has to load its state before write_batch can work on it.
  rt_->block_on(load_trellane_file_state(h, dir_.ctx(blob.hash), *db_));
  auto wrote = rt_->block_on(write_batch(h, dir_.ctx(blob.hash), *db_,
                                         trellane_file::testing::batch(blob, true, {0}),
                                         trellane_file::testing::received(blob, {0})));
  ASSERT_TRUE(wrote) << wrote.error().message();
  // Checks the starting point: if the batch had already completed the blob, the finish would prove
  // nothing.
  ASSERT_NE(*h->bitfield(), api::blobs::Bitfield(api::blobs::ChunkRangeSet::all(), blob.size()));
  // The same handle is passed on, so the finish meets the partial state and has to replace it.
  EXPECT_EQ(finish(import_memory(std::vector<std::uint8_t>(blob.data)), h), "Finished");
  EXPECT_EQ(*h->current_size(), blob.size());
  auto s = entry_of(blob.hash);
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::holds_alternative<EntryState::Complete>(s->value));
}

}  // namespace
}  // namespace corvane_blobs::store::fs
