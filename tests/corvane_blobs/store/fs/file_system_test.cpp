#include "corvane_blobs/store/fs/file_system.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/import/copy_with_progress.h"
#include "corvane_blobs/store/fs/kernel_copy.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "support/fs/btrfs_image.h"

namespace corvane_blobs::store::fs {
namespace {

namespace stdfs = std::filesystem;
using platform::error::IoKind;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (stdfs::temp_directory_path() / "kestrune-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    for (const auto& m : mounts_) ::umount(m.c_str());
    stdfs::remove_all(dir_);
  }

  // A tmpfs of `mib` MiB mounted at dir_/name for the test (where the parallel copy applies); empty when
  // it cannot be mounted.
  stdfs::path tmpfs(const std::string& name, unsigned mib) {
    const auto at = dir_ / name;
    stdfs::create_directories(at);
    const std::string options = "size=" + std::to_string(mib) + "m";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return {};
    mounts_.push_back(at);
    return at;
  }

  void write(const stdfs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  FileSystem& fs_ = real_file_system();
  stdfs::path dir_;
  std::vector<stdfs::path> mounts_;
};

// A file that accepts nothing.
class FullFile final : public BlobFile {
 public:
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
  auto r = write_all_at(f, 0, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::WriteZero);
  EXPECT_EQ(r.error().message(), "failed to write whole buffer");
  std::uint8_t out[3];
  auto e = read_exact_at(f, 0, out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), IoKind::UnexpectedEof);
}

// A file over a real one that writes at most `limit` bytes per call, gathered or not, and fails
// every other call as interrupted.
class StingyFile final : public BlobFile {
 public:
  StingyFile(std::shared_ptr<BlobFile> inner, std::size_t limit, bool gathers)
      : inner_(std::move(inner)), limit_(limit), gathers_(gathers) {}
  IoResult<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> out) const override { return inner_->read_at(o, out); }
  IoResult<std::size_t> write_at(std::uint64_t o, std::span<const std::uint8_t> d) override {
    ++writes;
    if (interrupt()) return platform::error::unexpected(platform::error::IoError(IoKind::Interrupted, "again"));
    return inner_->write_at(o, d.first(std::min(d.size(), limit_)));
  }
  IoResult<std::size_t> write_gathered_at(std::uint64_t o, std::span<const std::span<const std::uint8_t>> parts) override {
    if (!gathers_) return BlobFile::write_gathered_at(o, parts);
    ++gathered;
    if (interrupt()) return platform::error::unexpected(platform::error::IoError(IoKind::Interrupted, "again"));
    // Whole parts up to the limit, then a cut one.
    std::vector<std::span<const std::uint8_t>> taken;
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
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 300);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // the parts, in order
    std::size_t limit;               // 0: the real file as it is
    bool gathers;
  };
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
    write(path, "0123456789");
    auto real = fs_.open(path, OpenOptions::read_write());
    ASSERT_TRUE(real);
    std::shared_ptr<BlobFile> file = *real;
    if (c.limit != 0) file = std::make_shared<StingyFile>(*real, c.limit, c.gathers);
    std::vector<std::span<const std::uint8_t>> parts;
    std::size_t at = 0;
    for (auto n : c.sizes) {
      parts.emplace_back(bytes + at, n);
      at += n;
    }
    ASSERT_TRUE(write_all_gathered_at(*file, 4, parts));
    EXPECT_EQ(read(path), "0123" + text.substr(0, at));
  }
  FullFile full;
  const std::uint8_t b[3] = {1, 2, 3};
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
  write(dir_ / "f", "abcd");
  auto after = (*f)->metadata();
  EXPECT_FALSE(before->same_state(*after));
  EXPECT_EQ(before->inode, after->inode);
}

TEST_F(FileSystemTest, ANonBlockingOpenOfAFifoWithoutWriterReturnsAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "p").c_str(), 0600), 0);
  OpenOptions o = OpenOptions::read_only();
  o.nonblock = true;
  auto f = fs_.open(dir_ / "p", o);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->metadata()->type, FileType::Other);
}

TEST_F(FileSystemTest, CloneFailsOnAFileSystemThatCannotCloneAndLeavesAnEmptyTarget) {
  // The work directory's file system (ext4 here) has no shared blocks; a tmpfs has none either.
  write(dir_ / "src", "data");
  auto r = fs_.clone_file(dir_ / "src", dir_ / "dst");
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
  big[12345] = 'y';
  write(m / "src", big);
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
  std::string text(2 * 1048576 + 4321, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + i / 7);
  write(dir_ / "src", text);
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 1}));
  for (const bool kernel : {true, false}) {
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
        EXPECT_EQ(reports, (std::vector<std::uint64_t>{0, 1048576, 2097152}));
      } else {
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind(), IoKind::UnexpectedEof);
        EXPECT_EQ(copied.error().message(), "failed to fill whole buffer");
        EXPECT_EQ(reports, (std::vector<std::uint64_t>{0, 1048576}));
      }
      // The whole blocks at least; a short last block may be written in part.
      const auto out = read(dir_ / "dst");
      EXPECT_GE(out.size(), 2097152u);
      EXPECT_TRUE(text.compare(0, out.size(), out) == 0);
      if (size == text.size()) {
        EXPECT_EQ(out.size(), text.size());
      }
    }
  }
}

constexpr std::uint64_t kMiB = 1 << 20;

std::string pattern(std::size_t n, unsigned seed) {
  std::string text(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return text;
}

std::vector<std::uint64_t> block_starts(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t at = from; at < to; at += kMiB) out.push_back(at);
  return out;
}

// One copy_with_progress run on a runtime of its own: its result, the offsets it reported, the
// target's length at the first report (the parallel road sets it to the whole size before it maps),
// and how many hold each file once the copy has returned, the runtime still up.
struct CopyRun {
  IoResult<void> result;
  std::vector<std::uint64_t> reports;
  std::optional<std::uint64_t> length_at_first_report;
  long source_owners = 0;
  long target_owners = 0;
};

CopyRun run_copy(std::shared_ptr<const BlobFile> source, std::uint64_t size, std::shared_ptr<BlobFile> target,
                 import::ParallelCopy parallel, std::optional<std::uint64_t> fail_at = {}) {
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  CopyRun run;
  const std::weak_ptr<const BlobFile> source_seen = source;
  const std::weak_ptr<BlobFile> target_seen = target;
  auto report = [&run, file = target.get(), fail_at](std::uint64_t at) -> IoResult<void> {
    if (run.reports.empty()) run.length_at_first_report = *file->len();
    run.reports.push_back(at);
    if (fail_at && at == *fail_at) {
      return platform::error::unexpected(platform::error::IoError(IoKind::BrokenPipe, "requester gone"));
    }
    return {};
  };
  run.result = rt->block_on(import::copy_with_progress(std::move(source), size, std::move(target), report, parallel));
  run.source_owners = source_seen.use_count();
  run.target_owners = target_seen.use_count();
  return run;
}

// The parallel road where it applies, the block road elsewhere: either way every byte of [0, size),
// a target exactly `size` long, every block reported once in order, and no thread left holding a file.
TEST_F(FileSystemTest, ALargeCopyOnSeveralThreadsIsExactAroundItsThresholdAndAtOddSizes) {
  const std::string text = pattern(10 * kMiB, 1);
  write(dir_ / "src", text);
  const auto mem = tmpfs("mem", 16);
  ASSERT_FALSE(mem.empty()) << "mounting a tmpfs needs root";
  struct Case {
    std::uint64_t size;
    import::ParallelCopy parallel;
    bool parallel_road;
  } cases[] = {
      {4 * kMiB - 1, {.from = 4 * kMiB, .window = kMiB, .threads = 3}, false},
      {4 * kMiB, {.from = 4 * kMiB, .window = kMiB, .threads = 3}, true},
      {4 * kMiB + 1, {.from = 4 * kMiB, .window = kMiB, .threads = 3}, true},
      {7 * kMiB + 4321, {.from = 4 * kMiB, .window = 2 * kMiB, .threads = 2}, true},
      // More threads than windows: one per window.
      {9 * kMiB - 7, {.from = 4 * kMiB, .window = 4 * kMiB, .threads = 8}, true},
      {10 * kMiB, {.from = kMiB, .window = kMiB, .threads = 8}, true},
      // One thread gains nothing over the block road.
      {6 * kMiB + 5, {.from = 4 * kMiB, .window = kMiB, .threads = 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " window " + std::to_string(c.parallel.window) + " threads " +
                 std::to_string(c.parallel.threads));
    auto source = fs_.open(dir_ / "src", OpenOptions::read_only());
    auto target = fs_.open(mem / "dst", OpenOptions::read_write_create_truncate());
    ASSERT_TRUE(source && target);
    auto run = run_copy(*source, c.size, *target, c.parallel);
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.reports, block_starts(0, c.size));
    EXPECT_EQ(run.length_at_first_report, c.parallel_road ? c.size : kMiB);
    // The caller's handles alone: no thread of the copy holds a file once it has returned.
    EXPECT_EQ(run.source_owners, 1);
    EXPECT_EQ(run.target_owners, 1);
    const auto out = read(mem / "dst");
    EXPECT_EQ(out.size(), c.size);
    EXPECT_TRUE(out == text.substr(0, c.size));
  }
}

// The copy's contract holds on both roads alike: the report's error ends it at once (and its threads
// are done with the files when it returns), and a source shorter than the size ends it after the
// blocks that could be read were written and reported.
TEST_F(FileSystemTest, AReportsErrorOrAShortSourceEndsACopyAlikeOnBothRoads) {
  const std::string text = pattern(9 * kMiB, 2);
  write(dir_ / "src", text);
  write(dir_ / "short", text.substr(0, 4 * kMiB + 512 * 1024));
  const auto mem = tmpfs("mem", 16);
  ASSERT_FALSE(mem.empty()) << "mounting a tmpfs needs root";
  const import::ParallelCopy parallel{.from = kMiB, .window = kMiB, .threads = 3};
  const import::ParallelCopy blocks{.from = 1 << 30};
  for (const bool on_threads : {true, false}) {
    SCOPED_TRACE(on_threads ? "parallel" : "blocks");
    const auto& road = on_threads ? parallel : blocks;
    {
      auto source = fs_.open(dir_ / "src", OpenOptions::read_only());
      auto target = fs_.open(mem / "dst", OpenOptions::read_write_create_truncate());
      ASSERT_TRUE(source && target);
      auto run = run_copy(*source, 9 * kMiB, *target, road, 3 * kMiB);
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message(), "requester gone");
      EXPECT_EQ(run.reports, block_starts(0, 4 * kMiB));
      EXPECT_EQ(run.source_owners, 1);
      EXPECT_EQ(run.target_owners, 1);
      // What was reported was written.
      EXPECT_TRUE(read(mem / "dst").substr(0, 4 * kMiB) == text.substr(0, 4 * kMiB));
    }
    {
      auto source = fs_.open(dir_ / "short", OpenOptions::read_only());
      auto target = fs_.open(mem / "dst", OpenOptions::read_write_create_truncate());
      ASSERT_TRUE(source && target);
      const std::uint64_t size = 6 * kMiB + 100;
      auto run = run_copy(*source, size, *target, road);
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().kind(), IoKind::UnexpectedEof);
      EXPECT_EQ(run.result.error().message(), "failed to fill whole buffer");
      EXPECT_EQ(run.reports, block_starts(0, 4 * kMiB));
      // The reported blocks at least; the parallel road set the length first.
      const auto out = read(mem / "dst");
      if (on_threads) {
        EXPECT_EQ(out.size(), size);
      } else {
        EXPECT_GE(out.size(), 4 * kMiB);
      }
      EXPECT_TRUE(out.substr(0, 4 * kMiB) == text.substr(0, 4 * kMiB));
    }
  }
}

// The mapped copy itself: its range exactly (also from an offset inside a page), fewer bytes where the
// source ends, and unsupported for a target it cannot map.
TEST_F(FileSystemTest, AMappedCopyFillsItsRangeStopsAtTheSourcesEndAndNeedsAReadableTarget) {
  const std::string text = pattern(3 * kMiB, 3);
  write(dir_ / "src", text);
  auto source = fs_.open(dir_ / "src", OpenOptions::read_only());
  ASSERT_TRUE(source);
  struct Case {
    std::uint64_t offset;
    std::size_t len;
    std::size_t copied;
  } cases[] = {
      {0, 3 * kMiB, 3 * kMiB},
      {kMiB, 4096, 4096},
      {3 * 4096 + 5, 10000, 10000},
      {3 * kMiB - 100, 1000, 100},
      {3 * kMiB, 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " len " + std::to_string(c.len));
    std::string before = pattern(4 * kMiB, 4);
    write(dir_ / "dst", before);
    auto target = fs_.open(dir_ / "dst", OpenOptions::read_write());
    ASSERT_TRUE(target);
    auto copied = copy_range_through_mapping(**source, c.offset, **target, c.len);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, c.copied);
    before.replace(c.offset, c.copied, text.substr(c.offset, c.copied));
    EXPECT_TRUE(read(dir_ / "dst") == before);
  }
  auto write_only = fs_.open(dir_ / "dst", {.write = true});
  ASSERT_TRUE(write_only);
  auto readable = fs_.open(dir_ / "dst", OpenOptions::read_write());
  ASSERT_TRUE(readable);
  const std::shared_ptr<BlobFile> forwarding = std::make_shared<ForwardingFile>(*readable);
  for (BlobFile* target : {write_only->get(), forwarding.get()}) {
    SCOPED_TRACE(target == forwarding.get() ? "not a real file" : "write only");
    auto refused = copy_range_through_mapping(**source, 0, *target, 4096);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), IoKind::Unsupported);
  }
}

// The mapped copy pays off for a readable and writable target on tmpfs only.
TEST_F(FileSystemTest, AMappedCopyPaysOffForAReadableTargetOnTmpfsOnly) {
  const auto mem = tmpfs("mem", 1);
  ASSERT_FALSE(mem.empty()) << "mounting a tmpfs needs root";
  write(dir_ / "src", "source");
  auto source = fs_.open(dir_ / "src", OpenOptions::read_only());
  ASSERT_TRUE(source);
  struct statfs st {};
  ASSERT_EQ(::statfs(dir_.c_str(), &st), 0);
  struct Case {
    stdfs::path path;
    OpenOptions options;
    bool forwarded;
    bool pays_off;
  } cases[] = {
      {mem / "rw", OpenOptions::read_write_create(), false, true},
      {mem / "w", OpenOptions::create_truncate(), false, false},
      {mem / "fw", OpenOptions::read_write_create(), true, false},
      {dir_ / "disk", OpenOptions::read_write_create(), false, st.f_type == TMPFS_MAGIC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto opened = fs_.open(c.path, c.options);
    ASSERT_TRUE(opened);
    std::shared_ptr<BlobFile> target = *opened;
    if (c.forwarded) target = std::make_shared<ForwardingFile>(target);
    EXPECT_EQ(mapped_copy_pays_off(**source, *target), c.pays_off);
  }
}

// This process's resident memory now and at its peak since the peak was last reset, in KiB.
std::pair<long, long> resident_kib() {
  std::ifstream status("/proc/self/status");
  long now = -1, peak = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  }
  return {now, peak};
}

// A large range copied through one mapping holds only a piece of it in this process's memory at a
// time: the pages written leave the mapping as the copy goes (they stay in the file).
TEST_F(FileSystemTest, AMappedCopyOfALargeRangeHoldsLittleOfItInMemory) {
  constexpr std::size_t kSize = 48 * kMiB;
  const auto mem = tmpfs("mem", 52);
  ASSERT_FALSE(mem.empty()) << "mounting a tmpfs needs root";
  write(dir_ / "src", pattern(kSize, 9));
  auto source = fs_.open(dir_ / "src", OpenOptions::read_only());
  auto target = fs_.open(mem / "dst", OpenOptions::read_write_create_truncate());
  ASSERT_TRUE(source && target);
  ASSERT_TRUE((*target)->set_len(kSize));
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak
  const long before = resident_kib().first;
  auto copied = copy_range_through_mapping(**source, 0, **target, kSize);
  const long peak = resident_kib().second;
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, kSize);
#if !defined(__SANITIZE_THREAD__)
  // (The thread sanitizer fills shadow memory for every mapping made, several times its size.)
  EXPECT_LT(peak - before, 16 * 1024) << "KiB above the resident memory before the copy";
#endif
  EXPECT_TRUE(read(mem / "dst") == pattern(kSize, 9));
}

// A page of the mapping that a full tmpfs cannot provide fails the read, and nothing raises a signal.
TEST_F(FileSystemTest, AMappedCopyOntoAFullTmpfsFailsWithoutASignal) {
  const auto small = tmpfs("small", 1);
  ASSERT_FALSE(small.empty()) << "mounting a tmpfs needs root";
  write(dir_ / "src", pattern(4 * kMiB, 8));
  auto source = fs_.open(dir_ / "src", OpenOptions::read_only());
  auto target = fs_.open(small / "dst", OpenOptions::read_write_create_truncate());
  ASSERT_TRUE(source && target);
  ASSERT_TRUE((*target)->set_len(4 * kMiB));
  auto copied = copy_range_through_mapping(**source, 0, **target, 4 * kMiB);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().os_error(), EFAULT) << copied.error().message();
}

// A target the parallel road cannot map (opened without read access) is copied by blocks: its length
// is never set ahead.
TEST_F(FileSystemTest, ALargeCopyToATargetItCannotMapGoesByBlocks) {
  const std::string text = pattern(5 * kMiB + 77, 5);
  write(dir_ / "src", text);
  const auto mem = tmpfs("mem", 8);
  ASSERT_FALSE(mem.empty()) << "mounting a tmpfs needs root";
  auto source = fs_.open(dir_ / "src", OpenOptions::read_only());
  auto target = fs_.open(mem / "dst", OpenOptions::create_truncate());
  ASSERT_TRUE(source && target);
  auto run = run_copy(*source, text.size(), *target, {.from = kMiB, .window = kMiB, .threads = 4});
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(run.reports, block_starts(0, text.size()));
  EXPECT_EQ(run.length_at_first_report, kMiB);
  EXPECT_TRUE(read(mem / "dst") == text);
}

// No room for the target: the pages the mapped copy cannot get fail its reads (no signal), and the
// block road that takes over reports the file system's own error, its reports going on in order.
TEST_F(FileSystemTest, ALargeCopyOntoAFullFileSystemReportsNoSpace) {
  const auto small = tmpfs("small", 3);
  ASSERT_FALSE(small.empty()) << "mounting a tmpfs needs root";
  const std::string text = pattern(8 * kMiB, 6);
  write(dir_ / "src", text);
  auto source = fs_.open(dir_ / "src", OpenOptions::read_only());
  auto target = fs_.open(small / "dst", OpenOptions::read_write_create_truncate());
  ASSERT_TRUE(source && target);
  auto run = run_copy(*source, text.size(), *target, {.from = kMiB, .window = kMiB, .threads = 4});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().kind(), IoKind::OutOfSpace);
  EXPECT_NE(run.result.error().message().find("No space left on device"), std::string::npos)
      << run.result.error().message();
  EXPECT_EQ(run.reports, block_starts(0, run.reports.size() * kMiB));
  EXPECT_LE(run.reports.size(), 3u);
  // The parallel road was taken: it set the length.
  EXPECT_EQ(stdfs::file_size(small / "dst"), text.size());
}

// A parallel copy whose coroutine is dropped (the runtime shut down under it) stops its threads, which
// let go of both files.
TEST_F(FileSystemTest, AParallelCopyDroppedMidwayLetsGoOfItsFiles) {
  const std::string text = pattern(32 * kMiB, 7);
  write(dir_ / "src", text);
  const auto mem = tmpfs("mem", 32);
  ASSERT_FALSE(mem.empty()) << "mounting a tmpfs needs root";
  auto source = fs_.open(dir_ / "src", OpenOptions::read_only());
  auto target = fs_.open(mem / "dst", OpenOptions::read_write_create_truncate());
  ASSERT_TRUE(source && target);
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 1, .max_blocking_threads = 1}));
  std::promise<void> first;
  bool reported = false;
  auto report = [&](std::uint64_t) -> IoResult<void> {
    if (!std::exchange(reported, true)) first.set_value();
    return {};
  };
  const import::ParallelCopy parallel{.from = kMiB, .window = kMiB, .threads = 4};
  auto task = platform::async::spawn(*rt, import::copy_with_progress(*source, text.size(), *target, report, parallel));
  first.get_future().wait();
  rt->shutdown();
  EXPECT_EQ(target->use_count(), 1);
  EXPECT_EQ(source->use_count(), 1);
}

}  // namespace
}  // namespace corvane_blobs::store::fs
