/*
 * Tests imports of files named by a path, from the check of the path to the hash and outboard of
 * the result. Each test prepares files beside the store, runs an import to its end through the
 * fixture and compares the items, the kind of source and the temporary files left behind. Small
 * files end up in memory; larger ones are copied, cloned or used in place, depending on the mode
 * and the file system. Some tests change the file from inside a read, which needs `fs_` to be set
 * before the import takes its context.
 */
#include "corvane_blobs/store/fs/import/import_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/import/import_fixture.h"
#include "support/fs/btrfs_image.h"
#include "support/log/captured_log.h"
#include "trellane/outboard.h"

namespace corvane_blobs::store::fs::import {
namespace {

using namespace testing;
using api::blobs::ImportMode;
using api::blobs::ImportPathRequest;
using platform::error::IoKind;
using platform::log::Level;

class ImportPath : public ImportTest {
 protected:
  // The scope is a fixed 7 so that a test can tell that the entry carries the request's scope.
  StepRun<ImportEntry> import(stdfs::path path, ImportMode mode, std::size_t capacity = 4096, bool gone = false) {
    ImportPathRequest request{std::move(path), mode, format::ContentFormat::Raw, util::Scope{7}};
    auto c = ctx();
    return run<ImportEntry>(
        [request, c](ProgressSender p) { return import_path(request, c, std::move(p)); }, capacity, gone);
  }
  // The size doubles as the seed, so files of different sizes also differ in their bytes. Without
  // a name each call rewrites the same `f`, which lies outside the store and so does not count as
  // a temporary file.
  stdfs::path file_of(std::uint64_t size, const char* name = "f") {
    const auto p = dir_ / name;
    write_file(p, pattern(size, static_cast<std::uint32_t>(size)));
    return p;
  }
};

// Whatever is neither of the two file kinds counts as memory, so the order of the checks does not
// matter.
const char* source_kind(const ImportEntry& e) {
  if (std::holds_alternative<ImportSource::TempFile>(e.source.value)) return "TempFile";
  if (std::holds_alternative<ImportSource::External>(e.source.value)) return "External";
  return "Memory";
}

// Up to 16384 bytes the mode makes no difference and the data is read into memory. At 16385 `Copy`
// makes a temporary file and reports `Copied(0)`, while `TryReference` leaves the file where it is
// and so sends neither `Copied` nor `CopyFinished`. The expected items hold only where the
// temporary directory's file system cannot clone; with clones `Copied(0)` would be absent. An
// empty file still reports one hashed block at offset 0.
TEST_F(ImportPath, ItemsAndSourcesOfTheRoadsOnAFileSystemWithoutClones) {
  struct Case {
    std::uint64_t size;
    ImportMode mode;
    std::vector<std::string> items;
    const char* source;
    std::size_t temp_files;
  } cases[] = {
      {16384, ImportMode::Copy, {"SizeKnown(16384)", "CopyFinished", "OutboardHashed(0)"}, "Memory", 0},
      {16384, ImportMode::TryReference, {"SizeKnown(16384)", "CopyFinished", "OutboardHashed(0)"}, "Memory", 0},
      {16385,
       ImportMode::Copy,
       {"SizeKnown(16385)", "Copied(0)", "CopyFinished", "OutboardHashed(0)", "OutboardHashed(16384)"},
       "TempFile",
       1},
      {16385, ImportMode::TryReference, {"SizeKnown(16385)", "OutboardHashed(0)", "OutboardHashed(16384)"}, "External", 0},
      {0, ImportMode::Copy, {"SizeKnown(0)", "CopyFinished", "OutboardHashed(0)"}, "Memory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + api::blobs::import_mode_name(c.mode));
    // The count of temporary files is checked for each case, so the copy made by the third must
    // not be left for the fourth.
    for (const auto& t : temp_files()) stdfs::remove(t);
    const auto path = file_of(c.size);
    // Has to exist before the import, whose trace line about the copy is checked below.
    test_support::CapturedLog log("corvane_blobs::store::fs::import=trace");
    auto r = import(path, c.mode);
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ(r.items, c.items);
    EXPECT_STREQ(source_kind(*r.result), c.source);
    EXPECT_EQ(r.result->source.size(), c.size);
    // The oracle reads the source file, not the copy, so a faulty copy would show as a wrong hash.
    EXPECT_EQ(r.result->hash.to_hex(), b3sum(path));
    EXPECT_EQ(r.result->scope, util::Scope{7});
    EXPECT_EQ(temp_files().size(), c.temp_files);
    if (c.size == 0) {
      EXPECT_EQ(r.result->hash.to_hex(), kEmptyHash);
    }
    if (auto* t = std::get_if<ImportSource::TempFile>(&r.result->source.value)) {
      EXPECT_EQ(read_file(t->path), read_file(path));
      EXPECT_TRUE(log.contains(Level::Trace, kLogTarget,
                               "imported " + path.string() + " to " + t->path.string() + ", Copied"));
    }
    if (auto* e = std::get_if<ImportSource::External>(&r.result->source.value)) {
      EXPECT_EQ(e->path, path);
    }
    // With the default limits the outboard of these sizes is in memory.
    const auto& ob = std::get<ImportOutboard::Mem>(r.result->outboard.value);
    // 16385 bytes span two blocks and need one pair of hashes, 64 bytes; a single block needs no
    // outboard.
    EXPECT_EQ(ob.data.size(), trellane::outboard_size(c.size));
  }
}

// The errors come before the first progress item and before a temporary file is made. Opening a
// FIFO for reading would normally block until a writer appears, so an import that opened it first
// could hang the test instead of failing it.
TEST_F(ImportPath, PathsThatAreNoFileFailAtOnce) {
  const auto file = file_of(10);
  stdfs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", dir_ / "to-zero");
  stdfs::create_symlink(dir_ / "fifo", dir_ / "to-fifo");
  // The target is deliberately not created; creating a link does not need one.
  stdfs::create_symlink(dir_ / "missing", dir_ / "dangling");
  struct Case {
    stdfs::path path;
    IoKind kind;
    std::string message;
  } cases[] = {
      {"relative/f", IoKind::InvalidInput, "path must be absolute"},
      {dir_ / "dir", IoKind::InvalidInput, "path is not a file or symlink"},
      {dir_ / "missing", IoKind::InvalidInput, "path is not a file or symlink"},
      // Devices and FIFOs, also behind a link: nothing to read to an end, and no wait for a writer.
      {"/dev/zero", IoKind::InvalidInput, "path is not a file or symlink"},
      {dir_ / "fifo", IoKind::InvalidInput, "path is not a file or symlink"},
      {dir_ / "to-zero", IoKind::InvalidInput, "path is not a file or symlink"},
      {dir_ / "to-fifo", IoKind::InvalidInput, "path is not a file or symlink"},
      // A link passes the check; its missing target fails the open with the system's error.
      {dir_ / "dangling", IoKind::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = import(c.path, ImportMode::Copy);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), c.kind);
    // An empty message in a case means that the text comes from the system and is not compared,
    // only the kind.
    if (!c.message.empty()) {
      EXPECT_EQ(r.result.error().message(), c.message);
    }
    EXPECT_TRUE(r.items.empty());
  }
  EXPECT_TRUE(temp_files().empty());
}

// `open_if_regular` gives nothing for a path it will not open, and that is not an error. A link
// counts as what it leads to: `to-file` is opened, `to-dir` and `to-fifo` are not.
TEST_F(ImportPath, OnlyARegularFileIsOpenedAheadAndItsImportSendsWhatThePathImportSends) {
  const auto file = file_of(5000);
  stdfs::create_symlink(file, dir_ / "to-file");
  stdfs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink(dir_ / "fifo", dir_ / "to-fifo");
  stdfs::create_symlink(dir_ / "dir", dir_ / "to-dir");
  struct Case {
    stdfs::path path;
    bool opened;
  } cases[] = {
      {file, true},           {dir_ / "to-file", true}, {"relative/f", false},   {dir_ / "dir", false},
      {dir_ / "fifo", false}, {dir_ / "to-fifo", false}, {dir_ / "to-dir", false}, {"/dev/zero", false},
      {dir_ / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto opened = open_if_regular(ctx(), c.path);
    ASSERT_EQ(opened.has_value(), c.opened);
    if (!opened) continue;
    // For the link this has to be the size of the target, not that of the link itself.
    EXPECT_EQ(opened->metadata.size, 5000u);
    ImportPathRequest request{c.path, ImportMode::Copy, format::ContentFormat::Raw, util::Scope{7}};
    auto cx = ctx();
    // The opened file is moved out when the step is called; the shared pointer is there because
    // std::function needs a copyable callable.
    auto shared = std::make_shared<OpenedFile>(std::move(*opened));
    auto ahead = run<ImportEntry>([request, cx, shared](ProgressSender p) {
      return import_opened(request, std::move(*shared), cx, std::move(p));
    });
    // Imported a second time through the path, so that the items and hashes of both roads can be
    // compared directly.
    auto by_path = import(c.path, ImportMode::Copy);
    ASSERT_TRUE(ahead.result) << ahead.result.error().message();
    ASSERT_TRUE(by_path.result);
    EXPECT_EQ(ahead.items, by_path.items);
    EXPECT_EQ(ahead.result->hash.to_hex(), b3sum(file));
    EXPECT_EQ(ahead.result->hash, by_path.result->hash);
  }
}

// A directory can be opened for reading but not read, so the failure comes after `SizeKnown` has
// already been sent.
TEST_F(ImportPath, ALinkToADirectoryPassesTheCheckAndFailsAtItsRead) {
  stdfs::create_directory(dir_ / "dir");
  stdfs::create_symlink(dir_ / "dir", dir_ / "to-dir");
  auto r = import(dir_ / "to-dir", ImportMode::Copy);
  ASSERT_FALSE(r.result);
  ASSERT_EQ(r.items.size(), 1u);
  // Only the start of the text is compared, because the size reported for a directory depends on
  // the file system.
  EXPECT_EQ(r.items[0].rfind("SizeKnown(", 0), 0u);
  EXPECT_EQ(r.result.error().os_error(), EISDIR);
}

// At 100000 bytes a copy would need a temporary file; the failed send of the first item has to
// stop the import before that file is created.
TEST_F(ImportPath, ARequesterGoneBeforeTheFirstItemFailsWithBrokenPipeAndMakesNoFile) {
  auto r = import(file_of(100000), ImportMode::Copy, 16, true);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind(), IoKind::BrokenPipe);
  EXPECT_TRUE(temp_files().empty());
}

// The copy reads in steps of 1 MiB. The file is cut to 1500000 bytes just before the read at
// offset 1048576, which leaves 451424 bytes for a step that expects 1048576. The first step is
// already written and reported as `Copied(0)`, and its file stays on disk.
TEST_F(ImportPath, AFileThatShrinksDuringTheCopyFailsAndLeavesItsTemporaryFile) {
  // Declared before the result, so it is destroyed after it; the entry may still hold files that
  // refer to this object.
  HookedFileSystem hooked;
  fs_ = &hooked;
  const auto path = file_of(3 << 20);
  bool shrunk = false;
  hooked.on_read = [&](const std::string& p, std::uint64_t offset) {
    // The hook fires for any file read through this file system, so both the path and the offset
    // are compared. The flag keeps the cut to a single time.
    if (p == path.string() && offset == 1 << 20 && !shrunk) {
      shrunk = true;
      ASSERT_EQ(::truncate(path.c_str(), 1500000), 0);
    }
  };
  auto r = import(path, ImportMode::Copy);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(r.result.error().message(), "failed to fill whole buffer");
  EXPECT_EQ(r.items, (std::vector<std::string>{"SizeKnown(3145728)", "Copied(0)"}));
  const auto left = temp_files();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename().string().size(), 37u);
}

// With `TryReference` the hash is computed from the requester's own file, so a change between two
// reads could mix old and new bytes. The rewrite happens before the second step, at 1 MiB, and has
// to turn the import into an error that names the path.
TEST_F(ImportPath, AFileRewrittenWhileItIsHashedInPlaceFailsTheImport) {
  HookedFileSystem hooked;
  fs_ = &hooked;
  const auto path = file_of(3 << 20);
  hooked.on_read = [&](const std::string& p, std::uint64_t offset) {
    if (p == path.string() && offset == 1 << 20) {
      // Same size, other bytes: only the times tell.
      write_file(path, pattern(3 << 20, 99));
    }
  };
  auto r = import(path, ImportMode::TryReference);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind(), IoKind::Other);
  EXPECT_EQ(r.result.error().message(), "file changed during import: " + path.string());
  // Nothing is expected here even in mid-import: 3 MiB are 192 blocks, whose outboard of 191 * 64
  // = 12224 bytes stays below the limit for memory.
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ImportPath, AnOutboardPastTheInlineLimitGoesToATemporaryFile) {
  // 4210688 bytes have a 16384-byte outboard, the largest kept in memory.
  for (std::uint64_t size : {4210688ull, 4210689ull}) {
    SCOPED_TRACE(size);
    for (const auto& t : temp_files()) stdfs::remove(t);
    const auto path = file_of(size);
    test_support::CapturedLog log("corvane_blobs::store::fs::import=trace");
    // `TryReference` makes no copy of the data, so a temporary file can only be the outboard. The
    // stream has room for 16 items and is not emptied during the import, so an import of 257
    // blocks has to finish without waiting for a reader.
    auto r = import(path, ImportMode::TryReference, 16);
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ(r.result->hash.to_hex(), b3sum(path));
    // Computed from the whole file in one call, as a reference for the outboard that the import
    // wrote step by step.
    const auto expected = trellane::compute_outboard(read_file(path)).outboard;
    if (size == 4210688) {
      EXPECT_EQ(std::get<ImportOutboard::Mem>(r.result->outboard.value).data.span().size(), 16384u);
      EXPECT_TRUE(temp_files().empty());
      EXPECT_TRUE(log.contains(Level::Trace, kLogTarget, "Creating outboard in memory"));
    } else {
      const auto& f = std::get<ImportOutboard::File>(r.result->outboard.value);
      EXPECT_EQ(read_file(f.path), expected);
      // One byte past 257 full blocks of 16384 makes 258, and 257 pairs of 64 bytes give 16448,
      // which is 64 over the limit.
      EXPECT_EQ(expected.size(), 16448u);
      EXPECT_TRUE(log.contains(Level::Trace, kLogTarget, "Creating outboard file in \"" + f.path.string() + "\""));
    }
  }
}

// The same size and mode give `Copied(0)` on a file system without clones. Here the item is
// missing because no bytes are copied, and the trace line says `Reflinked` instead of `Copied`.
TEST_F(ImportPath, CopyOnBtrfsClonesInsteadOfCopying) {
  auto image = test_support::BtrfsImage::create(dir_ / "img");
  ASSERT_TRUE(image) << image.error();
  // The store moves onto the image together with the source file, since a clone works only within
  // one file system.
  use_root((*image)->mount_point() / "store");
  const auto path = (*image)->mount_point() / "f";
  write_file(path, pattern(16385, 3));
  test_support::CapturedLog log("corvane_blobs::store::fs::import=trace");
  auto r = import(path, ImportMode::Copy);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.items, (std::vector<std::string>{"SizeKnown(16385)", "CopyFinished", "OutboardHashed(0)",
                                               "OutboardHashed(16384)"}));
  // A reference into the result, so its uses have to come before the result is reset at the end.
  const auto& t = std::get<ImportSource::TempFile>(r.result->source.value);
  EXPECT_EQ(read_file(t.path), read_file(path));
  EXPECT_EQ(r.result->hash.to_hex(), b3sum(path));
  EXPECT_TRUE(log.contains(Level::Trace, kLogTarget, "imported " + path.string() + " to " + t.path.string() + ", Reflinked"));
  r = {};  // closes the files before the image is unmounted
}

}  // namespace
}  // namespace corvane_blobs::store::fs::import
