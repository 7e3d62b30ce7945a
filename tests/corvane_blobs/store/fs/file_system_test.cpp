/*
 * Checks the file layer below the store on real directories: whole-buffer and gathered writes,
 * renames, metadata, opening, cloning and the block copy with its reports. Most tests work in a
 * new temporary directory through real_file_system(). Behaviour that a real file seldom shows,
 * such as short, interrupted or refused writes, comes from BlobFile classes defined here, some of
 * which wrap a real file so that the result can be read back from disk. Two tests need a mount,
 * one for a file system that can clone and one for a file system that fills up.
 */
#include "corvane_blobs/store/fs/file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/import/copy_with_progress.h"
#include "corvane_blobs/store/fs/kernel_copy.h"
#include "platform/async/runtime.h"
#include "support/fs/btrfs_image.h"

namespace corvane_blobs::store::fs {
namespace {

namespace stdfs = std::filesystem;
using platform::error::IoKind;

class FileSystemTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable
  // string, and dir_ is taken from it after the call.
  void SetUp() override {
    std::string t = (stdfs::temp_directory_path() / "kestrune-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Truncates and rewrites an existing file in place, so its inode stays the same; the metadata
  // test relies on that.
  void write(const stdfs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  FileSystem& fs_ = real_file_system();
  stdfs::path dir_;
};

// A file that accepts nothing.
class FullFile final : public BlobFile {
 public:
  // Zero is returned as a success, not as an error, so a loop that simply went on until all bytes
  // were moved would not end.
  IoResult<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t>) const override { return 0; }
  IoResult<std::size_t> write_at(std::uint64_t, std::span<const std::uint8_t>) override { return 0; }
  IoResult<std::uint64_t> len() const override { return 0; }
  IoResult<void> set_len(std::uint64_t) override { return {}; }
  IoResult<void> sync() override { return {}; }
  IoResult<FileMetadata> metadata() const override { return FileMetadata{}; }
  std::string path() const override { return "full"; }
};

TEST_F(FileSystemTest, AWriteThatAcceptsNothingIsWriteZero) {
  FullFile f;
  const std::uint8_t b[3] = {1, 2, 3};
  // A write that takes 0 bytes has to become an error of its own instead of being tried again.
  auto r = write_all_at(f, 0, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::WriteZero);
  EXPECT_EQ(r.error().message(), "failed to write whole buffer");
  std::uint8_t out[3];
  // The same zero on the reading side means the end of the file, which is too early for three
  // bytes.
  auto e = read_exact_at(f, 0, out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), IoKind::UnexpectedEof);
}

// A file over a real one that writes at most `limit` bytes per call, gathered or not, and fails
// every other call as interrupted.
class StingyFile final : public BlobFile {
 public:
  // With `gathers` false a gathered write goes to BlobFile's own version, so the default road is
  // tested as well.
  StingyFile(std::shared_ptr<BlobFile> inner, std::size_t limit, bool gathers)
      : inner_(std::move(inner)), limit_(limit), gathers_(gathers) {}
  IoResult<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> out) const override { return inner_->read_at(o, out); }
  IoResult<std::size_t> write_at(std::uint64_t o, std::span<const std::uint8_t> d) override {
    ++writes;
    // The interruption comes before anything is passed on, so nothing was written and the caller
    // has to repeat the same bytes at the same offset.
    if (interrupt()) return platform::error::unexpected(platform::error::IoError(IoKind::Interrupted, "again"));
    return inner_->write_at(o, d.first(std::min(d.size(), limit_)));
  }
  IoResult<std::size_t> write_gathered_at(std::uint64_t o, std::span<const std::span<const std::uint8_t>> parts) override {
    // Leaves before the interrupt count is touched, so this call does not use up a turn.
    if (!gathers_) return BlobFile::write_gathered_at(o, parts);
    ++gathered;
    if (interrupt()) return platform::error::unexpected(platform::error::IoError(IoKind::Interrupted, "again"));
    // Whole parts up to the limit, then a cut one.
    std::vector<std::span<const std::uint8_t>> taken;
    // With a limit of 333 and parts of 700 and 300 bytes, the call that starts at byte 666 takes
    // the last 34 bytes of the first part and 299 of the second. The caller then has to resume
    // inside a part.
    std::size_t room = limit_;
    for (auto p : parts) {
      if (room == 0) break;
      taken.push_back(p.first(std::min(p.size(), room)));
      room -= taken.back().size();
    }
    return inner_->write_gathered_at(o, taken);
  }
  IoResult<std::uint64_t> len() const override { return inner_->len(); }
  IoResult<void> set_len(std::uint64_t n) override { return inner_->set_len(n); }
  IoResult<void> sync() override { return inner_->sync(); }
  IoResult<FileMetadata> metadata() const override { return inner_->metadata(); }
  std::string path() const override { return inner_->path(); }

  int writes = 0;
  int gathered = 0;

 private:
  // Calls 1, 3, 5 and so on fail and the ones between go through. The count is shared by plain and
  // gathered writes.
  bool interrupt() { return (calls_++ % 2) == 0; }
  std::shared_ptr<BlobFile> inner_;
  std::size_t limit_;
  bool gathers_;
  int calls_ = 0;
};

// Parts laid end to end land at the offset whatever the file does with them: one system call for a
// run of parts on a real file (several beyond its limit of parts per call), short and interrupted
// writes on others, empty parts anywhere; a file that takes nothing is WriteZero.
TEST_F(FileSystemTest, GatheredWritesLandTheirPartsEndToEnd) {
  std::string text(300 * 100, '\0');
  // The i / 300 term shifts the pattern as it goes on. Without it the bytes would repeat every
  // 256, and a part landing that far off would go unnoticed.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 300);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // the parts, in order
    std::size_t limit;               // 0: the real file as it is
    bool gathers;
  };
  // The 300 parts of 100 bytes use up the whole text of 30000 bytes; the other cases use a front
  // piece of it.
  const Case cases[] = {
      {"one part", {1000}, 0, true},
      {"empty parts among them", {0, 500, 0, 0, 2500, 0}, 0, true},
      {"more parts than one call takes", std::vector<std::size_t>(300, 100), 0, true},
      {"short gathered writes cut parts", {700, 300, 1000, 50, 1950}, 333, true},
      {"one part at a time", {700, 0, 300, 1000}, 256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / "gathered";
    // Ten old bytes lie under the write at offset 4. The first four have to survive, and the rest
    // are overwritten, since the shortest case writes 1000 bytes.
    write(path, "0123456789");
    auto real = fs_.open(path, OpenOptions::read_write());
    ASSERT_TRUE(real);
    std::shared_ptr<BlobFile> file = *real;
    if (c.limit != 0) file = std::make_shared<StingyFile>(*real, c.limit, c.gathers);
    std::vector<std::span<const std::uint8_t>> parts;
    std::size_t at = 0;
    for (auto n : c.sizes) {
      // The parts are neighbouring slices of one text, so the expected file is simply its first
      // `at` bytes after the old four.
      parts.emplace_back(bytes + at, n);
      at += n;
    }
    ASSERT_TRUE(write_all_gathered_at(*file, 4, parts));
    EXPECT_EQ(read(path), "0123" + text.substr(0, at));
  }
  FullFile full;
  const std::uint8_t b[3] = {1, 2, 3};
  // The empty part in front must not be mistaken for a file that takes nothing; the error has to
  // come from the three bytes behind it.
  const std::span<const std::uint8_t> parts[] = {{}, b};
  auto r = write_all_gathered_at(full, 0, parts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::WriteZero);
  EXPECT_TRUE(write_all_gathered_at(full, 0, std::span(parts).first(1)));  // nothing to write
}

TEST_F(FileSystemTest, RenameReplacesTheTargetAndFailsForAMissingSource) {
  write(dir_ / "a", "new");
  write(dir_ / "b", "old");
  ASSERT_TRUE(fs_.rename(dir_ / "a", dir_ / "b"));
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
  EXPECT_EQ(read(dir_ / "b"), "new");
  // The first rename moved `a` away, so repeating it finds no source.
  auto r = fs_.rename(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
}

TEST_F(FileSystemTest, MetadataOfPathsFollowsLinksOnlyWhenAsked) {
  write(dir_ / "f", "12345");
  stdfs::create_directory(dir_ / "d");
  stdfs::create_symlink(dir_ / "f", dir_ / "lf");
  stdfs::create_symlink(dir_ / "d", dir_ / "ld");
  ASSERT_EQ(::mkfifo((dir_ / "p").c_str(), 0600), 0);
  // The links are asked about both ways: unfollowed they are Symlink, followed they have the type
  // of what they point to. A FIFO is neither file nor directory and comes out as Other.
  struct Case {
    const char* name;
    bool follow;
    FileType type;
  } cases[] = {{"f", false, FileType::Regular},   {"d", true, FileType::Directory},
               {"lf", false, FileType::Symlink},  {"lf", true, FileType::Regular},
               {"ld", false, FileType::Symlink},  {"ld", true, FileType::Directory},
               {"p", true, FileType::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
    auto m = fs_.metadata(dir_ / c.name, c.follow);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, c.type);
  }
  auto f = fs_.metadata(dir_ / "lf", true);
  // The size is that of the file, not of the link, and the state matches the one read through the
  // file's own name.
  EXPECT_EQ(f->size, 5u);
  EXPECT_TRUE(f->same_state(*fs_.metadata(dir_ / "f", true)));
  auto missing = fs_.metadata(dir_ / "nothing", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
}

TEST_F(FileSystemTest, AnOpenFilesMetadataSeesAWriteThroughAnotherHandle) {
  write(dir_ / "f", "abc");
  auto f = fs_.open(dir_ / "f", OpenOptions::read_only());
  ASSERT_TRUE(f);
  auto before = (*f)->metadata();
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->is_regular());
  EXPECT_EQ(before->size, 3u);
  // Some file systems keep coarse timestamps; a size change shows in any case.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The open handle still refers to the same inode, because the file is rewritten rather than
  // replaced. Its size goes from 3 to 4, so the state differs whatever the timestamps show.
  write(dir_ / "f", "abcd");
  auto after = (*f)->metadata();
  EXPECT_FALSE(before->same_state(*after));
  EXPECT_EQ(before->inode, after->inode);
}

TEST_F(FileSystemTest, ANonBlockingOpenOfAFifoWithoutWriterReturnsAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "p").c_str(), 0600), 0);
  OpenOptions o = OpenOptions::read_only();
  // Without this flag, opening a FIFO for reading waits until some process opens it for writing,
  // and the test would hang.
  o.nonblock = true;
  auto f = fs_.open(dir_ / "p", o);
  ASSERT_TRUE(f) << f.error().message();
  // Since the open succeeds, the type in the metadata is what tells a caller that this is no
  // regular file.
  EXPECT_EQ((*f)->metadata()->type, FileType::Other);
}

TEST_F(FileSystemTest, CloneFailsOnAFileSystemThatCannotCloneAndLeavesAnEmptyTarget) {
  // The work directory's file system (ext4 here) has no shared blocks; a tmpfs has none either.
  write(dir_ / "src", "data");
  // The target is created before the clone is tried, so a failed clone leaves an empty file behind
  // for the caller to deal with.
  auto r = fs_.clone_file(dir_ / "src", dir_ / "dst");
  // On a file system that can clone, the failure cannot be brought about, so the test is skipped
  // there.
  if (r) GTEST_SKIP() << "this file system clones";
  EXPECT_TRUE(stdfs::exists(dir_ / "dst"));
  EXPECT_EQ(stdfs::file_size(dir_ / "dst"), 0u);
  auto missing = fs_.clone_file(dir_ / "nothing", dir_ / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
}

TEST_F(FileSystemTest, CloneOnBtrfsSharesTheContent) {
  auto image = test_support::BtrfsImage::create(dir_);
  ASSERT_TRUE(image) << image.error();
  const auto m = (*image)->mount_point();
  std::string big(200000, 'x');
  // One differing byte in the middle, so that a clone with content from the wrong place would not
  // compare equal.
  big[12345] = 'y';
  write(m / "src", big);
  // The old target content has to be gone afterwards: the comparison covers the whole file.
  write(m / "dst", "previous content");
  auto r = fs_.clone_file(m / "src", m / "dst");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read(m / "dst"), big);
  // Writes to the clone leave the source alone.
  write(m / "dst", "changed");
  EXPECT_EQ(read(m / "src"), big);
  // Across file systems there is no clone.
  EXPECT_FALSE(fs_.clone_file(m / "src", dir_ / "outside"));
}

// Another kind of file over a real one: it cannot copy inside the kernel.
class ForwardingFile final : public BlobFile {
 public:
  // Passes each operation to the real file but is a type of its own, which copy_range_in_kernel
  // answers with Unsupported. A block copy to it therefore has to go through the buffer.
  explicit ForwardingFile(std::shared_ptr<BlobFile> inner) : inner_(std::move(inner)) {}
  IoResult<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> out) const override { return inner_->read_at(o, out); }
  IoResult<std::size_t> write_at(std::uint64_t o, std::span<const std::uint8_t> d) override { return inner_->write_at(o, d); }
  IoResult<std::uint64_t> len() const override { return inner_->len(); }
  IoResult<void> set_len(std::uint64_t n) override { return inner_->set_len(n); }
  IoResult<void> sync() override { return inner_->sync(); }
  IoResult<FileMetadata> metadata() const override { return inner_->metadata(); }
  std::string path() const override { return inner_->path(); }

 private:
  std::shared_ptr<BlobFile> inner_;
};

TEST_F(FileSystemTest, TheBlockCopyGivesTheSameBytesInsideTheKernelAndThroughItsBuffer) {
  // Two full blocks and a short one of 4321 bytes, 2101473 in all.
  std::string text(2 * 1048576 + 4321, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + i / 7);
  write(dir_ / "src", text);
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 1}));
  for (const bool kernel : {true, false}) {
    // The second size asks for one byte more than the source holds, so the copy runs into the end
    // of the file within its last block.
    for (const std::uint64_t size : {std::uint64_t{text.size()}, std::uint64_t{text.size() + 1}}) {
      SCOPED_TRACE(std::string(kernel ? "kernel" : "buffer") + " size " + std::to_string(size));
      auto source = fs_.open(dir_ / "src", {.read = true});
      auto target = fs_.open(dir_ / "dst", {.write = true, .create = true, .truncate = true});
      ASSERT_TRUE(source && target);
      std::shared_ptr<BlobFile> to = kernel ? *target : std::make_shared<ForwardingFile>(*target);
      if (kernel) {
        // The kernel road is taken where the files allow it.
        auto probe = copy_range_in_kernel(**source, 0, **target, 0);
        EXPECT_TRUE(probe) << probe.error().message();
      } else {
        auto refused = copy_range_in_kernel(**source, 0, *to, 1);
        EXPECT_TRUE(!refused && refused.error().kind() == IoKind::Unsupported);
      }
      std::vector<std::uint64_t> reports;
      auto copied = rt->block_on(import::copy_with_progress(*source, size, to, [&](std::uint64_t at) {
        reports.push_back(at);
        return IoResult<void>{};
      }));
      if (size == text.size()) {
        EXPECT_TRUE(copied) << copied.error().message();
        // The short last block is reported like a full one, by its start at 2097152.
        EXPECT_EQ(reports, (std::vector<std::uint64_t>{0, 1048576, 2097152}));
      } else {
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind(), IoKind::UnexpectedEof);
        EXPECT_EQ(copied.error().message(), "failed to fill whole buffer");
        // The last block cannot be filled, so its start is not reported; the two blocks before it
        // are.
        EXPECT_EQ(reports, (std::vector<std::uint64_t>{0, 1048576}));
      }
      // The whole blocks at least; a short last block may be written in part.
      const auto out = read(dir_ / "dst");
      EXPECT_GE(out.size(), 2097152u);
      // Compares over the length of the target, so whatever was written has to be the beginning of
      // the source, however far it got.
      EXPECT_TRUE(text.compare(0, out.size(), out) == 0);
      if (size == text.size()) {
        EXPECT_EQ(out.size(), text.size());
      }
    }
  }
}

// The report's error ends the copy at once, after the blocks reported were written; a target with no
// room left ends it with the file system's own error, the blocks before it reported in order.
TEST_F(FileSystemTest, TheReportsErrorOrAFullFileSystemEndsTheBlockCopy) {
  // Three MiB of room for a text of eight, so the copy has to run out of space.
  const auto small = dir_ / "small";
  stdfs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m"), 0) << "mounting a tmpfs needs root";
  // Declared after the mount was checked, so a failed mount is not undone. It unmounts at the end
  // of the test body, before TearDown removes the directory; the files opened on it belong to the
  // loop and are closed by then.
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{small};
  std::string text(8 * 1048576, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 29 + i / 11);
  write(dir_ / "src", text);
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 1}));
  struct Case {
    const char* name;
    stdfs::path target;
    std::optional<std::uint64_t> fail_at;  // the report that fails
  } cases[] = {
      {"report fails", dir_ / "dst", 3 * 1048576},
      {"no space", small / "dst", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = fs_.open(dir_ / "src", {.read = true});
    auto target = fs_.open(c.target, {.write = true, .create = true, .truncate = true});
    ASSERT_TRUE(source && target);
    std::vector<std::uint64_t> reports;
    auto copied = rt->block_on(import::copy_with_progress(*source, text.size(), *target, [&](std::uint64_t at) {
      // The offset is noted before the failure is returned, so the report that fails is counted as
      // well.
      reports.push_back(at);
      if (c.fail_at && at == *c.fail_at) {
        return IoResult<void>(platform::error::unexpected(platform::error::IoError(IoKind::BrokenPipe, "requester gone")));
      }
      return IoResult<void>{};
    }));
    ASSERT_FALSE(copied);
    std::vector<std::uint64_t> blocks;
    // Builds the offsets that this many reports must have: starting at 0, one block apart, with no
    // gap or repeat.
    for (std::uint64_t at = 0; at < reports.size() * 1048576; at += 1048576) blocks.push_back(at);
    EXPECT_EQ(reports, blocks);
    if (c.fail_at) {
      EXPECT_EQ(copied.error().message(), "requester gone");
      // Offsets 0, 1048576, 2097152 and the failing 3145728 make four, and no report follows the
      // error.
      EXPECT_EQ(reports.size(), 4u);
    } else {
      EXPECT_EQ(copied.error().kind(), IoKind::OutOfSpace);
      EXPECT_NE(copied.error().message().find("No space left on device"), std::string::npos) << copied.error().message();
      // No more than three whole blocks fit into 3 MiB; the file system's own needs may leave room
      // for fewer.
      EXPECT_LE(reports.size(), 3u);
    }
    // What was reported was written.
    const auto out = read(c.target);
    // A report follows the write of its block, the failing one too: four reports mean that at
    // least 4194304 bytes are in the target.
    ASSERT_GE(out.size(), reports.size() * 1048576);
    EXPECT_TRUE(out.compare(0, reports.size() * 1048576, text, 0, reports.size() * 1048576) == 0);
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs
