/*
 * Checks CachedFile on a single thread by counting file calls, comparing file contents and reading
 * the byte totals of its read cache and write buffer. Pages read from the file enter the read
 * cache, while pages taken with write sit in the write buffer until a flush, an eviction or a
 * cancel removes them. Most tests share one in-memory file whose bytes name their page, so a wrong
 * or stale buffer shows in a single byte. Two tests put another backend underneath, one to record
 * how a flush groups its pages and one to make a file call fail. Pages taken for writing are
 * mostly held in a short inner scope, because an ordinary read of a page still held by its writer
 * aborts.
 */
#include "mosk/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>

#include "support/mosk/fault_injecting_backend.h"
#include "support/mosk/memory_backend.h"

namespace mosk::tree_store::page_store {
namespace {

using support::mosk::FaultInjectingBackend;
using support::mosk::FaultState;
using support::mosk::MemoryBackend;
using support::mosk::MemoryFile;

constexpr std::uint64_t kCachedFilePage = 4096;

// A file of 64 pages in which every byte holds its page index: byte 12288 is 12288 / 4096 = 3. The
// last index, 63, fits in a byte, so no two pages look alike. The cache budget is given in pages,
// and the default of 1024 is far more than the file needs, so nothing is evicted unless a test
// asks for less.
struct Fixture {
  explicit Fixture(std::uint64_t cache_pages = 1024) {
    file->bytes.resize(64 * kCachedFilePage);
    for (std::size_t i = 0; i < file->bytes.size(); ++i) file->bytes[i] = static_cast<std::uint8_t>(i / kCachedFilePage);
    // The backend shares ownership of the file, so a test can still read the counters and contents
    // after the backend has moved into the cache.
    cached = std::make_unique<CachedFile>(std::make_unique<MemoryBackend>(file), kCachedFilePage, cache_pages * kCachedFilePage);
  }
  // Initialised before the constructor body runs, which already resizes and fills it.
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::unique_ptr<CachedFile> cached;
};

TEST(CachedFile, ReadsAreCachedUntilInvalidated) {
  Fixture f;
  // Both rounds must return page 3, but only the first may reach the file.
  for (int i = 0; i < 2; ++i) ASSERT_EQ((*f.cached->read(3 * kCachedFilePage, kCachedFilePage, PageHint::None))->at(0), 3);
  EXPECT_EQ(f.file->read_count(), 1U);
  f.cached->invalidate_cache(3 * kCachedFilePage, kCachedFilePage);
  ASSERT_TRUE(f.cached->read(3 * kCachedFilePage, kCachedFilePage, PageHint::None));
  EXPECT_EQ(f.file->read_count(), 2U);
}

TEST(CachedFile, WritingStartsFromTheCachedBytesOrFromZeros) {
  Fixture f;
  ASSERT_TRUE(f.cached->read(5 * kCachedFilePage, kCachedFilePage, PageHint::None));
  {
    // With false the buffer starts from the page's present contents, here taken from the read
    // cache: the read count checked at the end stays at 1.
    auto page = f.cached->write(5 * kCachedFilePage, kCachedFilePage, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->bytes()[0], 5);
  }
  {
    // With true the old contents are neither loaded nor shown: the file holds 6 in this page, yet
    // the buffer starts at 0.
    auto fresh = f.cached->write(6 * kCachedFilePage, kCachedFilePage, true);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->bytes()[0], 0);
  }
  EXPECT_EQ(f.file->read_count(), 1U);
  // Taking page 5 for writing also removed it from the read cache, so no outdated copy is left
  // there.
  EXPECT_EQ(f.cached->read_cache_bytes(), 0U);
}

TEST(CachedFile, FlushedPageIsWrittenOnceThenServedFromTheReadCache) {
  Fixture f;
  {
    auto page = f.cached->write(7 * kCachedFilePage, kCachedFilePage, true);
    ASSERT_TRUE(page);
    page->bytes_mut()[0] = 0xAB;
  }
  // While buffered, a reader that may see the write buffer gets the new bytes; a `Clean` one does not.
  EXPECT_EQ((*f.cached->read(7 * kCachedFilePage, kCachedFilePage, PageHint::None))->at(0), 0xAB);
  ASSERT_TRUE(f.cached->flush());
  EXPECT_EQ(f.file->write_count(), 1U);
  EXPECT_EQ(f.file->snapshot()[7 * kCachedFilePage], 0xAB);
  // Counted after the flush, so the Clean read below proves that the flush itself put the page
  // into the read cache.
  const auto reads = f.file->read_count();
  EXPECT_EQ((*f.cached->read(7 * kCachedFilePage, kCachedFilePage, PageHint::Clean))->at(0), 0xAB);
  EXPECT_EQ(f.file->read_count(), reads);
  EXPECT_EQ(f.cached->write_buffer_bytes(), 0U);
}

// A written page of several pages (one large value) is not kept by the flush: a run of large values
// does not grow the memory by their size. It reads back from the file, and is cached once read.
TEST(CachedFile, FlushKeepsPagesOfOnePageSizeAndLetsLargerOnesGo) {
  Fixture f;
  // Page 7 is filled with 0xA0 + 7 = 0xA7, and the two-page write at page 10 with 0xAA.
  for (const auto& [first, n] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 1}, {10, 2}}) {
    auto page = f.cached->write(first * kCachedFilePage, n * kCachedFilePage, true);
    ASSERT_TRUE(page);
    std::fill(page->bytes_mut().begin(), page->bytes_mut().end(), static_cast<std::uint8_t>(0xA0 + first));
  }
  ASSERT_TRUE(f.cached->flush());
  EXPECT_EQ(f.cached->write_buffer_bytes(), 0U);
  // Three pages were flushed, but only the single one stays in memory.
  EXPECT_EQ(f.cached->read_cache_bytes(), kCachedFilePage);
  const auto reads = f.file->read_count();
  EXPECT_EQ((*f.cached->read(7 * kCachedFilePage, kCachedFilePage, PageHint::Clean))->at(0), 0xA7);
  EXPECT_EQ(f.file->read_count(), reads);
  // The first round fetches the large page from the file and caches it, the second is served from
  // memory. That gives one more file read and 1 + 2 = 3 cached pages.
  for (int i = 0; i < 2; ++i) {
    auto large = f.cached->read(10 * kCachedFilePage, 2 * kCachedFilePage, PageHint::None);
    ASSERT_TRUE(large);
    EXPECT_EQ((*large)->size(), 2 * kCachedFilePage);
    EXPECT_EQ((*large)->front(), 0xAA);
    EXPECT_EQ((*large)->back(), 0xAA);
  }
  EXPECT_EQ(f.file->read_count(), reads + 1);
  EXPECT_EQ(f.cached->read_cache_bytes(), 3 * kCachedFilePage);
}

// Records how the flush hands pages to the backend.
class GatherRecorder final : public StorageBackend {
 public:
  explicit GatherRecorder(std::shared_ptr<MemoryFile> file) : inner_(std::move(file)) {}
  std::string debug() const override { return "GatherRecorder"; }
  Result<std::uint64_t, IoError> len() const override { return inner_.len(); }
  Result<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return inner_.read(offset, out);
  }
  Result<void, IoError> set_len(std::uint64_t len) override { return inner_.set_len(len); }
  Result<void, IoError> sync_data() override { return inner_.sync_data(); }
  Result<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    // A plain write is logged as a call with one part, so a lone page compares the same whichever
    // of the two write calls the flush uses.
    calls.push_back({offset, {data.size()}});
    return inner_.write(offset, data);
  }
  Result<void, IoError> write_gathered(std::uint64_t offset,
                                       std::span<const std::span<const std::uint8_t>> parts) override {
    std::vector<std::size_t> sizes;
    for (const auto& part : parts) sizes.push_back(part.size());
    calls.push_back({offset, sizes});
    return inner_.write_gathered(offset, parts);
  }
  Result<void, IoError> close() override { return inner_.close(); }

  // One entry per write call, in call order: the file offset and the size of each part.
  std::vector<std::pair<std::uint64_t, std::vector<std::size_t>>> calls;

 private:
  MemoryBackend inner_;
};

// The flush writes in file order and hands adjacent pages over in one call; the bytes are the same.
TEST(CachedFile, FlushWritesAdjacentPagesTogetherInFileOrder) {
  auto file = std::make_shared<MemoryFile>();
  file->bytes.resize(64 * kCachedFilePage);
  auto backend = std::make_unique<GatherRecorder>(file);
  // Taken before the move below. Moving the unique_ptr leaves the object where it is, so the
  // reference stays valid as long as the cache owns the backend.
  GatherRecorder& recorder = *backend;
  CachedFile cached(std::move(backend), kCachedFilePage, 1024 * kCachedFilePage);
  // (first page, pages): taken out of order; 3..5 and 11..13 are adjacent, 9 stands alone.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages{{11, 1}, {4, 1}, {9, 1}, {3, 1}, {12, 2}, {5, 1}};
  for (const auto& [first, n] : pages) {
    auto page = cached.write(first * kCachedFilePage, n * kCachedFilePage, true);
    ASSERT_TRUE(page);
    std::fill(page->bytes_mut().begin(), page->bytes_mut().end(), static_cast<std::uint8_t>(first));
  }
  ASSERT_TRUE(cached.flush());
  // One call for each unbroken run. Page 11 is followed by a two-page write at 12, so that call
  // starts at 11 * 4096 and has parts of 4096 and 8192 bytes: parts keep the sizes they were
  // written with.
  const std::vector<std::pair<std::uint64_t, std::vector<std::size_t>>> want{
      {3 * kCachedFilePage, {kCachedFilePage, kCachedFilePage, kCachedFilePage}}, {9 * kCachedFilePage, {kCachedFilePage}}, {11 * kCachedFilePage, {kCachedFilePage, 2 * kCachedFilePage}}};
  EXPECT_EQ(recorder.calls, want);
  const auto bytes = file->snapshot();
  for (const auto& [first, n] : pages) {
    for (std::uint64_t i = first * kCachedFilePage; i < (first + n) * kCachedFilePage; ++i) ASSERT_EQ(bytes[i], first) << i;
  }
  // Page 6 lies directly behind the run 3..5 and was never written, so the gathered write must end
  // exactly at the run's end.
  EXPECT_EQ(bytes[6 * kCachedFilePage], 0);
}

TEST(CachedFile, FullWriteBufferWritesOutItsLeastRecentPage) {
  Fixture f(4);  // half the budget, two pages, for the write buffer
  for (std::uint64_t p : {1, 2}) {
    auto page = f.cached->write(p * kCachedFilePage, kCachedFilePage, true);
    ASSERT_TRUE(page);
    page->bytes_mut()[0] = static_cast<std::uint8_t>(0xA0 + p);
  }
  const auto writes = f.file->write_count();
  // The two-page write buffer is already full, so this call has to make room and writes out page
  // 1, the one taken first.
  auto third = f.cached->write(3 * kCachedFilePage, kCachedFilePage, true);
  ASSERT_TRUE(third);
  EXPECT_EQ(f.file->write_count(), writes + 1);
  EXPECT_EQ(f.file->snapshot()[1 * kCachedFilePage], 0xA1);  // A went out early
  // The file still shows the fixture's fill value 2, not the buffered 0xA2.
  EXPECT_EQ(f.file->snapshot()[2 * kCachedFilePage], 2);     // B still buffered
  // Making room only writes; it does not sync the file.
  EXPECT_EQ(f.file->syncs, 0U);
  EXPECT_EQ(f.cached->write_buffer_bytes(), 2 * kCachedFilePage);
}

TEST(CachedFile, CancelledWriteNeverReachesTheFile) {
  Fixture f;
  f.cached->cancel_pending_write(9 * kCachedFilePage);  // not buffered: nothing happens
  {
    auto page = f.cached->write(9 * kCachedFilePage, kCachedFilePage, true);
    page->bytes_mut()[0] = 0xEE;
  }
  f.cached->cancel_pending_write(9 * kCachedFilePage);
  ASSERT_TRUE(f.cached->flush());
  // The fill value 9 is still there, so neither the 0xEE nor the zeros the buffer started from
  // were written.
  EXPECT_EQ(f.file->snapshot()[9 * kCachedFilePage], 9);
  EXPECT_EQ(f.cached->write_buffer_bytes(), 0U);
}

TEST(CachedFile, ExtendedFileReadsBackAsZeros) {
  Fixture f;
  // The file has 64 pages, so page 70 exists only after this call.
  ASSERT_TRUE(f.cached->resize(80 * kCachedFilePage));
  EXPECT_EQ((*f.cached->read(70 * kCachedFilePage, kCachedFilePage, PageHint::None))->at(0), 0);
}

// Growing the file keeps the cached pages (no read goes to the file again); shrinking drops the ones
// past the new end, so after growing again they read back as zeros, not as their old cached bytes.
TEST(CachedFile, ResizeDropsOnlyCachedPagesPastTheNewEnd) {
  Fixture f;
  for (std::uint64_t p : {3, 40, 63}) ASSERT_TRUE(f.cached->read(p * kCachedFilePage, kCachedFilePage, PageHint::None));
  const std::uint64_t cached_bytes = f.cached->read_cache_bytes();
  ASSERT_TRUE(f.cached->resize(80 * kCachedFilePage));
  EXPECT_EQ(f.cached->read_cache_bytes(), cached_bytes);
  const auto reads = f.file->read_count();
  for (std::uint64_t p : {3, 40, 63}) EXPECT_EQ((*f.cached->read(p * kCachedFilePage, kCachedFilePage, PageHint::None))->at(0), p);
  EXPECT_EQ(f.file->read_count(), reads);

  // The new end is 40 * 4096 + 2048 = 165888. Page 40 starts before it but ends after it, so its
  // cached copy must go as well as page 63's; only page 3 remains.
  ASSERT_TRUE(f.cached->resize(40 * kCachedFilePage + kCachedFilePage / 2));  // page 40 now reaches past the end
  EXPECT_EQ(f.cached->read_cache_bytes(), kCachedFilePage);
  ASSERT_TRUE(f.cached->resize(80 * kCachedFilePage));
  EXPECT_EQ((*f.cached->read(3 * kCachedFilePage, kCachedFilePage, PageHint::None))->at(0), 3);
  EXPECT_EQ(f.file->read_count(), reads);
  // The upper half of page 40 was cut off and grown back, so it is zero, while byte 0 lay before
  // the cut and keeps its 40.
  EXPECT_EQ((*f.cached->read(40 * kCachedFilePage, kCachedFilePage, PageHint::None))->at(kCachedFilePage / 2), 0);
  EXPECT_EQ((*f.cached->read(40 * kCachedFilePage, kCachedFilePage, PageHint::None))->at(0), 40);
  EXPECT_EQ((*f.cached->read(63 * kCachedFilePage, kCachedFilePage, PageHint::None))->at(0), 0);
  // One read for page 40, whose second access is a cache hit, and one for page 63.
  EXPECT_EQ(f.file->read_count(), reads + 2);
}

// After the first failed file call every later access is refused without touching the file; pages
// already in the read cache are still served. After close the refusal reads "Database has been closed".
TEST(CachedFile, FirstIoFailureIsSticky) {
  auto state = std::make_shared<FaultState>();
  state->current.assign(16 * kCachedFilePage, 1);
  CachedFile cached(std::make_unique<FaultInjectingBackend>(state), kCachedFilePage, 1024 * kCachedFilePage);
  // Cached before the failure, so that it can be served after it.
  ASSERT_TRUE(cached.read(2 * kCachedFilePage, kCachedFilePage, PageHint::None));
  {
    auto page = cached.write(4 * kCachedFilePage, kCachedFilePage, true);
    page->bytes_mut()[0] = 9;
  }
  // Armed only after the setup above, so the flush is the first to meet the failure.
  state->fail_at(0);
  auto flushed = cached.flush();
  ASSERT_FALSE(flushed);
  // The call that hits the failure reports Io itself; the later ones report PreviousIo.
  EXPECT_EQ(flushed.error().kind(), StorageErrorKind::Io);
  EXPECT_TRUE(cached.io_failed());
  // Taken after the failed flush. The four refused calls below must leave it unchanged.
  const auto calls = state->call_count();
  EXPECT_EQ(cached.read(8 * kCachedFilePage, kCachedFilePage, PageHint::Clean).error().kind(), StorageErrorKind::PreviousIo);
  EXPECT_EQ(cached.write(9 * kCachedFilePage, kCachedFilePage, false).error().kind(), StorageErrorKind::PreviousIo);
  EXPECT_EQ(cached.flush().error().kind(), StorageErrorKind::PreviousIo);
  EXPECT_EQ(cached.read_direct(320).error().kind(), StorageErrorKind::PreviousIo);
  EXPECT_EQ(state->call_count(), calls);
  EXPECT_TRUE(cached.read(2 * kCachedFilePage, kCachedFilePage, PageHint::Clean));
  // Closing still succeeds after the failure, and from then on the refusal names the closed
  // database instead.
  ASSERT_TRUE(cached.close());
  EXPECT_EQ(cached.read(8 * kCachedFilePage, kCachedFilePage, PageHint::Clean).error().message(), "Database has been closed");
}

TEST(CachedFileDeathTest, ReadingAPageWhileItsWriterHoldsItStops) {
  Fixture f;
  auto page = f.cached->write(2 * kCachedFilePage, kCachedFilePage, true);
  // The page is still held here. The death check runs the read in a child process, so this process
  // keeps its cache and goes on to show that a Clean read of the same page does not stop.
  EXPECT_DEATH((void)f.cached->read(2 * kCachedFilePage, kCachedFilePage, PageHint::None), "writer holds it");
  EXPECT_TRUE(f.cached->read(2 * kCachedFilePage, kCachedFilePage, PageHint::Clean));
}

}  // namespace
}  // namespace mosk::tree_store::page_store
