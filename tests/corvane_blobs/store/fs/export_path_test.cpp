/*
 * Runs exports of single blobs to paths and checks three outcomes: the items sent, the bytes on
 * disk and the entry left in the database. A test typically brings a blob in through the fixture,
 * calls run, which exports over a channel and returns the items as text, and then reads the target
 * and the entry. Where the order of file work and database update matters, proxy sits between the
 * export and the metadata actor and watches or stops commands. A tmpfs and a btrfs image supply
 * the file systems on which a rename fails or a clone works.
 */
#include "corvane_blobs/store/fs/export_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "corvane_blobs/store/fs/export_fixture.h"
#include "support/fs/btrfs_image.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::store::fs {
namespace {

using api::blobs::ExportMode;
using api::blobs::ExportPathItem;
using platform::log::Level;
using testing::make_blob;
using testing::TestBlob;
using testing::stdfs::path;

// The log target under which traces are looked up. The CapturedLog filters in the tests spell the
// same name, so both have to change together.
constexpr const char* kTarget = "corvane_blobs::store::fs";

// "Size(n)", "Progress(offset)", "Done", "Error(message)".
std::string item_text(const ExportPathItem& item) {
  using I = ExportPathItem;
  if (auto* s = std::get_if<I::SizeKnown>(&item.value)) return "Size(" + std::to_string(s->size) + ")";
  if (auto* c = std::get_if<I::Copied>(&item.value)) return "Progress(" + std::to_string(c->offset) + ")";
  if (std::holds_alternative<I::Finished>(item.value)) return "Done";
  // Whatever is left has to be Failed: std::get throws std::bad_variant_access for another
  // alternative, so an unexpected item cannot pass as an error text.
  return "Error(" + std::get<I::Failed>(item.value).error.message() + ")";
}

// The is_write test has to come first, because std::get throws when the command does not hold a
// WriteCommand.
bool is_set(const meta::MetaCommand& command) {
  return command.is_write() && std::holds_alternative<meta::Set>(std::get<meta::WriteCommand>(command.value));
}

// Nothing copied: the size, then the end.
std::vector<std::string> done(std::uint64_t size) { return {"Size(" + std::to_string(size) + ")", "Done"}; }
// A block copy: the size, the start of every 1 MiB block, the end.
std::vector<std::string> copied(std::uint64_t size) {
  std::vector<std::string> out{"Size(" + std::to_string(size) + ")"};
  // The offsets are block starts, not bytes done, so the last one lies below the size: 100000
  // bytes give Progress(0) alone, and 3 MiB give 0, 1048576 and 2097152.
  for (std::uint64_t at = 0; at < size; at += 1 << 20) out.push_back("Progress(" + std::to_string(at) + ")");
  out.push_back("Done");
  return out;
}

// A tmpfs mounted for the test: another file system than the store's.
struct Tmpfs {
  // A failed mount is just recorded in `mounted`. A test has to check it before writing, since the
  // directory would otherwise be an ordinary one on the store's file system and the case under
  // test would not arise.
  explicit Tmpfs(path at) : dir(std::move(at)) {
    std::filesystem::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  // A Tmpfs local to a test body ends before the fixture's TearDown runs, so the mount no longer
  // covers the directory by then.
  ~Tmpfs() {
    if (mounted) ::umount(dir.c_str());
  }
  path dir;
  bool mounted = false;
};

class ExportPathTest : public testing::ExportTest {
 protected:
  // Runs one export to its end and returns every item it sent.
  std::vector<std::string> run(const Hash& hash, ExportMode mode, path target, std::optional<meta::MetaDb> db = {},
                               std::size_t capacity = 4096) {
    // The items are read after the export has returned, so the capacity has to hold them all. The
    // default of 4096 is far above the five items of a 3 MiB block copy.
    auto [tx, rx] = platform::async::channel<ExportPathItem>(capacity);
    // A new handle for each run, so no state loaded by an earlier export is carried into this one.
    auto handle = std::make_shared<BlobFileHandle>();
    rt_->block_on(export_path(handle, dir_.ctx(hash), db ? *db : *db_, {hash, mode, std::move(target)}, tx));
    // Replaces the test's own sender with an empty one, so this function holds no way to send
    // while it drains the channel.
    tx = ExportPathSender(nullptr);
    std::vector<std::string> items;
    while (auto item = rx.try_recv()) items.push_back(item_text(*item));
    return items;
  }
  std::vector<std::uint8_t> read(const path& p) const { return dir_.read(p); }

  // A metadata handle whose commands pass `on_command` on their way to the actor; once it returns false
  // that command is dropped and the way closes, as when the actor stops.
  meta::MetaDb proxy(std::function<bool(const meta::MetaCommand&)> on_command) {
    // The caller gets the sending side of a new channel, and a task on the fixture's runtime reads
    // the other side and forwards to the real actor. The export cannot tell this handle from the
    // real one.
    auto [db, rx] = meta::meta_channel();
    // The coroutine takes what it needs as parameters, which live in its frame. Captures would
    // belong to the lambda object, a temporary that is gone after this statement while the task
    // still runs.
    proxies_.push_back(platform::async::spawn(
        *rt_, [](platform::async::Receiver<meta::MetaCommand> rx, meta::MetaDb real,
                 std::function<bool(const meta::MetaCommand&)> on) -> asio::awaitable<void> {
          for (;;) {
            auto next = rx.recv();
            auto command = co_await std::move(next);
            // An empty receive ends the task, and TearDown's join waits for that end.
            if (!command) co_return;
            // The callback is asked before the command is forwarded, so a refused command leaves
            // the real database as it was, and a test can still read the old entry through db_.
            if (!on(*command)) {
              rx.close();
              co_return;
            }
            // The forward is awaited before the next receive, so commands reach the actor in the
            // order in which they were sent.
            auto send = real.send(std::move(*command));
            (void)co_await std::move(send);
          }
        }(std::move(rx), *db_, std::move(on_command))));
    return db;
  }
  // The proxy tasks run on rt_ and hold their own copy of the real handle, so they are joined
  // before the base class takes its state down. A test must not keep a proxy handle beyond its
  // body: a task still waiting for commands would hold up the join.
  void TearDown() override {
    for (auto& p : proxies_) {
      rt_->block_on([](platform::async::JoinHandle<void> h) -> asio::awaitable<void> {
        auto op = h.join();
        (void)co_await std::move(op);
      }(std::move(p)));
    }
    ExportTest::TearDown();
  }
  std::vector<platform::async::JoinHandle<void>> proxies_;
};

TEST_F(ExportPathTest, EdgeCasesOfTheRequestAndTheEntry) {
  const auto partial = make_blob(100000, 1);
  // Group 0 covers the first 16384 of the 100000 bytes, so the entry exists but stays partial.
  write_groups(partial, std::make_shared<BlobFileHandle>(), {0});
  const auto unknown = make_blob(10, 2);
  const auto owned = owned_blob(100000, 3);
  // The relative target is paired with a blob that could be exported, so the path alone can cause
  // that refusal. The other two have absolute targets and fail on their entries.
  struct Case {
    const char* name;
    Hash hash;
    std::string target;
    std::vector<std::string> items;
  } cases[] = {
      {"relative", owned.hash, "data/out.bin", {"Error(path is not absolute)"}},
      {"unknown, missing directory", unknown.hash, (dir_.root / "new/dir/out").string(), {"Error(no entry found)"}},
      {"partial", partial.hash, (dir_.root / "partial.out").string(), {"Error(cannot export partial entry)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared, so the error has to be the sole item, with no size sent before
    // it.
    EXPECT_EQ(run(c.hash, ExportMode::Copy, c.target), c.items);
    EXPECT_FALSE(std::filesystem::exists(c.target));
  }
  // The target's parent directories are made before the entry is looked up, so they remain after
  // the export ended with no entry found.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.root / "new/dir"));
  // The relative path must not have been resolved against the test's root either; the loop looked
  // for it from the working directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.root / "data/out.bin"));
}

TEST_F(ExportPathTest, TheEmptyBlobIsAnEmptyFileWithoutAskingTheDatabase) {
  // Nobody serves this channel: a command sent to it would get no answer and would still be lying
  // in rx at the end, where the last check looks for it.
  auto [quiet, rx] = meta::meta_channel();
  const auto target = dir_.root / "empty.out";
  dir_.write(target, make_blob(100, 4).data);  // an existing file is truncated
  EXPECT_EQ(run(Hash::of({}), ExportMode::TryReference, target, quiet), done(0));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(ExportPathTest, InlineDataIsWrittenAndItsEntryStaysInline) {
  const auto small = make_blob(10, 5);
  import_memory(small.data);
  const auto target = dir_.root / "small.out";
  // Inline bytes are written without block reports: Size(10) and Done, where a block copy of a
  // file would add Progress(0).
  EXPECT_EQ(run(small.hash, ExportMode::TryReference, target), done(10));
  EXPECT_EQ(read(target), small.data);
  auto s = entry_of(small.hash);
  ASSERT_TRUE(s && s->as_complete());
  // Although the mode asked for a reference, the target is not recorded: the location still is
  // InlineData with the same bytes.
  EXPECT_EQ(*std::get<InlineData>(s->as_complete()->data_location).bytes, small.data);
}

TEST_F(ExportPathTest, ACopyReportsEachBlockOnPlainFilesAndTracesItsSteps) {
  const auto blob = owned_blob(3 << 20, 6);
  const auto target = dir_.root / "copy.out";
  dir_.write(target, make_blob(4 << 20, 16).data);  // a longer file there ends as the blob's bytes
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  // 3 << 20 is 3145728, which makes three blocks. Each is reported by where it starts, so 3145728
  // itself does not appear as a progress offset.
  EXPECT_EQ(run(blob.hash, ExportMode::Copy, target),
            (std::vector<std::string>{"Size(3145728)", "Progress(0)", "Progress(1048576)", "Progress(2097152)", "Done"}));
  EXPECT_EQ(read(target), blob.data);
  const auto data_file = dir_.options.path.data_file(blob.hash);
  EXPECT_EQ(read(data_file), blob.data);
  EXPECT_TRUE(log.contains(Level::Trace, kTarget, "exporting " + blob.hash.to_hex() + " to " + target.string()));
  EXPECT_TRUE(log.contains(Level::Trace, kTarget, "exported " + data_file.string() + " to " + target.string() + ", Copied"));
  auto s = entry_of(blob.hash);
  // A plain copy is not recorded in the entry, which keeps its owned location and size.
  EXPECT_EQ(std::get<OwnedData>(s->as_complete()->data_location).size, blob.size());

  // A receiver that is gone stops the export before the target is touched.
  auto [tx, rx] = platform::async::channel<ExportPathItem>(1);
  { auto gone = std::move(rx); }
  // The receiver was moved into a scope that has ended, so it is destroyed before the export
  // starts while tx is still a usable sender. The export is called directly because run keeps its
  // receiver to the end.
  const auto unwritten = dir_.root / "unwritten.out";
  rt_->block_on(export_path(std::make_shared<BlobFileHandle>(), dir_.ctx(blob.hash), *db_,
                            {blob.hash, ExportMode::Copy, unwritten}, tx));
  EXPECT_FALSE(std::filesystem::exists(unwritten));
}

// A target named through an open folder's descriptor (how a caller that checked the folder hands it
// over) is written in that folder, for inline and for owned data.
TEST_F(ExportPathTest, ACopyToATargetNamedThroughAFolderDescriptorLandsInThatFolder) {
  const auto folder = dir_.root / "checked";
  std::filesystem::create_directories(folder);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // On Linux this path leads to the folder behind the descriptor and works just as long as fd is
  // open, so both exports have to come before the close.
  const auto through = std::filesystem::path("/proc/self/fd") / std::to_string(fd);
  const auto small = make_blob(10, 7);
  import_memory(small.data);
  const auto blob = owned_blob(1 << 20, 8);
  EXPECT_EQ(run(small.hash, ExportMode::Copy, through / "small.out"), done(10));
  // Checking the last item alone keeps the test independent of how the bytes were brought over.
  EXPECT_EQ(run(blob.hash, ExportMode::Copy, through / "big.out").back(), "Done");
  ::close(fd);
  EXPECT_EQ(read(folder / "small.out"), small.data);
  EXPECT_EQ(read(folder / "big.out"), blob.data);
}

TEST_F(ExportPathTest, ReferencingOwnedDataMovesItsFileToTheTarget) {
  const auto blob = owned_blob(1 << 20, 7);
  // Kept to compare the outboard later: moving the data must not change it.
  const auto before = entry_of(blob.hash);
  const auto target = dir_.root / "moved/blob.bin";
  // A rename copies no blocks, so there is a size and an end but no progress. The directory
  // `moved` does not exist yet and is made by the export.
  EXPECT_EQ(run(blob.hash, ExportMode::TryReference, target), done(blob.size()));
  EXPECT_FALSE(std::filesystem::exists(dir_.options.path.data_file(blob.hash)));
  EXPECT_EQ(read(target), blob.data);
  auto s = entry_of(blob.hash);
  ASSERT_TRUE(s && s->as_complete());
  const auto& ext = std::get<ExternalData>(s->as_complete()->data_location);
  EXPECT_EQ(ext.paths, std::vector<std::string>{target.string()});
  EXPECT_EQ(ext.size, blob.size());
  // The pointed-to bytes are compared, since the two entries were read separately.
  EXPECT_EQ(*std::get<InlineOutboard>(s->as_complete()->outboard_location).bytes,
            *std::get<InlineOutboard>(before->as_complete()->outboard_location).bytes);
}

TEST_F(ExportPathTest, ReferencingOwnedDataOnAnotherFileSystemCopiesIt) {
  // A rename cannot cross file systems, so the store's file cannot simply be moved to a target in
  // here.
  Tmpfs other(dir_.root / "tmpfs");
  ASSERT_TRUE(other.mounted) << "mounting a tmpfs needs root";
  const auto blob = owned_blob(3 << 20, 8);
  const auto target = other.dir / "blob.bin";
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  const auto items = run(blob.hash, ExportMode::TryReference, target);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front(), "Size(3145728)");
  EXPECT_EQ(items.back(), "Done");
  EXPECT_EQ(read(target), blob.data);
  const auto data_file = dir_.options.path.data_file(blob.hash);
  EXPECT_EQ(read(data_file), blob.data);
  // The entry now names the target although the store's own file is still on disk. For an entry
  // that was still owned, external_paths would give "(not external)".
  EXPECT_EQ(external_paths(blob.hash), std::vector<std::string>{target.string()});
  EXPECT_TRUE(log.contains(Level::Trace, kTarget, "exported " + data_file.string() + " also to " + target.string() + ", Copied"));
}

TEST_F(ExportPathTest, ReferencingOutsideDataKeepsEightPathsInPathOrderEachOnce) {
  const auto first = dir_.root / "out/a0";
  const auto blob = external_blob(100000, 9, first);
  std::vector<std::string> expected{first.string()};
  // Seven exports plus the imported path make eight. The one-digit suffixes make path order and
  // export order the same, so `expected` needs no sorting.
  for (int i = 1; i < 8; ++i) {
    const auto p = dir_.root / ("out/a" + std::to_string(i));
    expected.push_back(p.string());
    EXPECT_EQ(run(blob.hash, ExportMode::TryReference, p), copied(blob.size()));
  }
  EXPECT_EQ(external_paths(blob.hash), expected);
  // The same path again: listed once.
  EXPECT_EQ(run(blob.hash, ExportMode::TryReference, dir_.root / "out/a3"), copied(blob.size()));
  EXPECT_EQ(external_paths(blob.hash), expected);
  // A ninth path after the other eight: written, not listed.
  const auto last = dir_.root / "out/z";
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  // out/z sorts behind out/a7, so it would be the ninth in path order and falls off the list,
  // though the export itself succeeds.
  EXPECT_EQ(run(blob.hash, ExportMode::TryReference, last), copied(blob.size()));
  EXPECT_EQ(read(last), blob.data);
  EXPECT_EQ(external_paths(blob.hash), expected);
  // The source named in the trace is out/a0: the first listed path is the one read from.
  EXPECT_TRUE(log.contains(Level::Trace, kTarget, "exported " + first.string() + " also to " + last.string() + ", Copied"));
}

TEST_F(ExportPathTest, ASourceThatShrankFailsAfterTheBlocksThatCouldBeRead) {
  const auto source = dir_.root / "shrinking";
  const auto blob = external_blob(3 << 20, 10, source);
  // 1536 KiB is one and a half blocks. The first block can be read whole and is reported; the
  // second ends halfway, so the error follows Progress(0) directly.
  std::filesystem::resize_file(source, 1536 * 1024);
  const auto target = dir_.root / "short.out";
  EXPECT_EQ(run(blob.hash, ExportMode::Copy, target),
            (std::vector<std::string>{"Size(3145728)", "Progress(0)", "Error(failed to fill whole buffer)"}));
  // Nothing of the half block reaches the target, which ends at 1048576 bytes.
  EXPECT_EQ(std::filesystem::file_size(target), 1u << 20);
}

// An export whose target already is its source must not truncate it first.
TEST_F(ExportPathTest, ExportingOntoTheSourceItselfLeavesItIntact) {
  const auto source = dir_.root / "m/source.bin";
  const auto blob = external_blob(200000, 11, source);
  const auto link = dir_.root / "m/hard-link";
  std::filesystem::create_hard_link(source, link);
  const auto symlink = dir_.root / "m/sym-link";
  std::filesystem::create_symlink(source, symlink);
  for (auto mode : {ExportMode::Copy, ExportMode::TryReference}) {
    // All three names lead to the same file, so comparing path texts would miss two of them. The
    // blob's bytes exist nowhere else in the store, and truncating the target would lose them.
    for (const auto& target : {source, link, symlink}) {
      SCOPED_TRACE(target.string() + (mode == ExportMode::Copy ? " Copy" : " TryReference"));
      EXPECT_EQ(run(blob.hash, mode, target), done(blob.size()));
      EXPECT_EQ(read(source), blob.data);
    }
  }
  // The reference exports list each name as it was given, with the symbolic link unresolved, in
  // path order: hard-link, source.bin, sym-link.
  EXPECT_EQ(external_paths(blob.hash),
            (std::vector<std::string>{link.string(), source.string(), symlink.string()}));
  // A second reference export to a path that sorts first: the first path now is the target itself.
  const auto early = dir_.root / "a-first.bin";
  EXPECT_EQ(run(blob.hash, ExportMode::TryReference, early), copied(blob.size()));
  EXPECT_EQ(external_paths(blob.hash).front(), early.string());
  EXPECT_EQ(run(blob.hash, ExportMode::TryReference, early), done(blob.size()));
  EXPECT_EQ(read(early), blob.data);
}

TEST_F(ExportPathTest, TargetsTheStoreMustNotWriteAreRefusedUntouched) {
  const auto blob = owned_blob(100000, 12);
  const auto other = owned_blob(50000, 13);
  const auto data_file = dir_.options.path.data_file(blob.hash);
  const auto link = dir_.root / "own-link";
  // This link lies outside the store's data directory, so its path gives nothing away; it has to
  // be recognised as the same file.
  std::filesystem::create_hard_link(data_file, link);
  const auto fifo = dir_.root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto dangling = dir_.root / "dangling";
  // Creating a file through this link would make nothing.data inside the store's data directory.
  std::filesystem::create_symlink(dir_.options.path.data_path / "nothing.data", dangling);
  const auto data_link = dir_.root / "data-link";
  // Below this link a path looks as if it were outside the store, so the target's directory has to
  // be resolved before it is judged.
  std::filesystem::create_directory_symlink(dir_.options.path.data_path, data_link);
  struct Case {
    path target;
    const char* error;
  } cases[] = {
      {data_file, "target is the blob's own data file"},
      {link, "target is the blob's own data file"},
      {fifo, "target is not a regular file"},
      {dir_.root, "target is not a regular file"},
      {dangling, "target is a dangling symbolic link"},
      {dir_.options.path.data_file(other.hash), "target is inside the store's directory"},
      {data_link / "new.data", "target is inside the store's directory"},
      {dir_.options.path.temp_path / "x.temp", "target is inside the store's directory"},
  };
  for (auto mode : {ExportMode::Copy, ExportMode::TryReference}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target.string());
      // The error is the sole item: a refused target is turned down before the size is sent.
      EXPECT_EQ(run(blob.hash, mode, c.target), std::vector<std::string>{std::string("Error(") + c.error + ")"});
    }
  }
  EXPECT_EQ(read(data_file), blob.data);
  EXPECT_EQ(read(dir_.options.path.data_file(other.hash)), other.data);
  EXPECT_FALSE(std::filesystem::exists(dir_.options.path.data_path / "nothing.data"));
  EXPECT_FALSE(std::filesystem::exists(dir_.options.path.data_path / "new.data"));
  EXPECT_EQ(std::get<OwnedData>(entry_of(blob.hash)->as_complete()->data_location).size, blob.size());
}

TEST_F(ExportPathTest, AReferencedTargetAndItsDirectoryAreSyncedBeforeTheEntryNamesIt) {
  // The two blobs take different roads to a recorded target: the owned file is renamed, the
  // outside one is copied block by block.
  const auto owned = owned_blob(1 << 20, 14);
  const auto outside_blob = external_blob(100000, 15, dir_.root / "ext/source");
  struct Case {
    Hash hash;
    path target;
  } cases[] = {{owned.hash, dir_.root / "synced/renamed"}, {outside_blob.hash, dir_.root / "synced/copied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    std::optional<std::vector<std::string>> at_set;
    auto db = proxy([&](const meta::MetaCommand& command) {
      // Takes the file system's log at the moment the Set passes, before it is forwarded. A sync
      // done after the update would be missing from this snapshot.
      if (is_set(command)) at_set = dir_.fs.log();
      return true;
    });
    EXPECT_EQ(run(c.hash, ExportMode::TryReference, c.target, db),
              c.hash == owned.hash ? done(owned.size()) : copied(outside_blob.size()));
    // Without a Set there would be no snapshot, and the lookups below would dereference an empty
    // optional.
    ASSERT_TRUE(at_set);
    const auto has = [&](const std::string& entry) {
      return std::find(at_set->begin(), at_set->end(), entry) != at_set->end();
    };
    EXPECT_TRUE(has("sync " + c.target.filename().string()));
    EXPECT_TRUE(has("sync_dir synced"));
  }
}

TEST_F(ExportPathTest, AnOwnedFileMovedOutIsPutBackWhenTheEntryCannotBeRecorded) {
  const auto blob = owned_blob(1 << 20, 16);
  const auto data_file = dir_.options.path.data_file(blob.hash);
  // The actor answers the reads of the entry (the load's and the export's), then stops before the update.
  auto db = proxy([](const meta::MetaCommand& command) { return !is_set(command); });
  const auto target = dir_.root / "not-recorded";
  const auto items = run(blob.hash, ExportMode::TryReference, target, db);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "Size(1048576)");
  // The prefix alone is checked; the wording of a stopped actor's error is left open.
  EXPECT_EQ(items[1].rfind("Error(", 0), 0u) << items[1];
  EXPECT_EQ(read(data_file), blob.data);
  EXPECT_FALSE(std::filesystem::exists(target));
  // entry_of asks the real database, not the proxy, so this shows that the refused Set did not
  // arrive there.
  EXPECT_EQ(std::get<OwnedData>(entry_of(blob.hash)->as_complete()->data_location).size, blob.size());
}

// Clones on a btrfs image: no block copy, and the clone is held to the recorded size.
TEST_F(ExportPathTest, ACloneSendsNoProgressAndIsHeldToTheBlobsSize) {
  auto image = test_support::BtrfsImage::create(dir_.root / "img");
  ASSERT_TRUE(image) << image.error();
  const auto mnt = (*image)->mount_point();
  // The source is put on the image too, because a clone works within one file system.
  const auto blob = external_blob(3 << 20, 17, mnt / "source");
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  EXPECT_EQ(run(blob.hash, ExportMode::Copy, mnt / "clone"), done(blob.size()));
  EXPECT_EQ(read(mnt / "clone"), blob.data);
  EXPECT_TRUE(log.contains(Level::Trace, kTarget, "exported " + (mnt / "source").string() + " to " + (mnt / "clone").string() + ", Reflinked"));

  // The source grew: the clone is cut to the blob. It shrank: the export fails like the block copy.
  {
    // Appends four bytes, so the source is 3145732 bytes long while the entry still records
    // 3145728.
    std::FILE* f = std::fopen((mnt / "source").c_str(), "ab");
    std::fputs("tail", f);
    std::fclose(f);
  }
  EXPECT_EQ(run(blob.hash, ExportMode::Copy, mnt / "grown"), done(blob.size()));
  EXPECT_EQ(read(mnt / "grown"), blob.data);
  std::filesystem::resize_file(mnt / "source", 1 << 20);
  // The source now holds 1 MiB of the recorded 3 MiB. Unlike in the block copy, no progress comes
  // before the error.
  EXPECT_EQ(run(blob.hash, ExportMode::Copy, mnt / "shrunk"),
            (std::vector<std::string>{"Size(3145728)", "Error(failed to fill whole buffer)"}));
  // Releases the image within the test body, before the fixture's TearDown.
  image->reset();
}

}  // namespace
}  // namespace corvane_blobs::store::fs
