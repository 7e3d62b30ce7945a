/*
 * Reads byte ranges of blobs out of the store and checks which pieces arrive, at which offsets,
 * and how a failure ends the stream. ExportRangesTest::run collects the items of one export into a
 * Read, comparing the bytes with the blob as it goes, so the tests compare just piece positions
 * and error texts. The blobs are held inline, in a file, in part or not at all.
 */
#include "corvane_blobs/store/fs/export_ranges.h"

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/export_fixture.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::store::fs {
namespace {

using api::blobs::ByteRangeSet;
using api::blobs::ExportRangesItem;
using platform::log::Level;
using testing::make_blob;
using testing::TestBlob;

// The boundaries switch between inside and outside, and an odd count leaves the last range open:
// {0, 10, 4990} means [0, 10) and everything from 4990 on. Boundaries that are not accepted fail
// the test and give an empty set.
ByteRangeSet ranges(std::vector<std::uint64_t> boundaries) {
  auto set = trellane::ChunkRangeSet::from_boundaries(std::move(boundaries));
  EXPECT_TRUE(set);
  return ByteRangeSet{set ? *set : trellane::ChunkRangeSet{}};
}

struct Piece {
  std::uint64_t offset;
  std::size_t size;
  friend bool operator==(const Piece&, const Piece&) = default;
};

struct Read {
  std::vector<Piece> pieces;
  std::optional<std::string> error;
  bool bytes_match = true;  // every piece holds the blob's bytes at its offset
};

class ExportRangesTest : public testing::ExportTest {
 protected:
  Read run(std::shared_ptr<BlobFileHandle> handle, const TestBlob& blob, ByteRangeSet set) {
    auto [tx, rx] = platform::async::channel<ExportRangesItem>(4096);
    rt_->block_on(export_ranges(handle, dir_.ctx(blob.hash), *db_, {blob.hash, std::move(set)}, tx));
    tx = platform::async::Sender<ExportRangesItem>(nullptr);
    Read out;
    while (auto item = rx.try_recv()) {
      // Runs for each item, so anything that arrives after an error, a second error included,
      // fails the test.
      EXPECT_FALSE(out.error) << "an error is the last item";
      if (auto* d = std::get_if<ExportRangesItem::Data>(&item->value)) {
        out.pieces.push_back({d->offset, d->data.size()});
        const auto s = d->data.span();
        // The length is checked before std::equal runs, because a piece reaching past the blob
        // would make the comparison read beyond its data.
        out.bytes_match = out.bytes_match && d->offset + s.size() <= blob.size() &&
                          std::equal(s.begin(), s.end(), blob.data.begin() + static_cast<std::ptrdiff_t>(d->offset));
      } else if (auto* e = std::get_if<ExportRangesItem::Error>(&item->value)) {
        out.error = e->error.message();
      } else {
        ADD_FAILURE() << "the reserved variant is never sent";
      }
    }
    return out;
  }
};

TEST_F(ExportRangesTest, ACompleteBlobIsReadInPiecesOfAtMostOneKibibyte) {
  const auto inline_blob = make_blob(5000, 1);
  import_memory(inline_blob.data);
  // The same cases on data in a file.
  dir_.options.inline_limits.inline_data_limit = 1000;
  // The limit was lowered to 1000 after the first import, so these 5000 bytes go to a file while
  // the first blob stays inline.
  const auto file_blob = owned_blob(5000, 2);
  // Pieces are cut from the start of the range, not at multiples of 1024: [100, 2200) gives 1024
  // bytes at 100, 1024 at 1124 and the remaining 52 at 2148. A range wholly past the end gives one
  // empty piece at the blob's size, 5000.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> bounds;
    std::vector<Piece> pieces;
  } cases[] = {
      {"whole", {0, 5000}, {{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 1024}, {4096, 904}}},
      {"open last range", {4096}, {{4096, 904}}},
      {"past the end", {6000, 7000}, {{5000, 0}}},
      {"inside one chunk", {100, 200}, {{100, 100}}},
      {"pieces from the range's start", {100, 2200}, {{100, 1024}, {1124, 1024}, {2148, 52}}},
      {"two ranges", {0, 10, 4990}, {{0, 10}, {4990, 10}}},
      {"empty set", {}, {}},
  };
  for (const auto* blob : {&inline_blob, &file_blob}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (blob == &inline_blob ? " inline" : " file"));
      auto r = run(std::make_shared<BlobFileHandle>(), *blob, ranges(c.bounds));
      EXPECT_EQ(r.pieces, c.pieces);
      EXPECT_FALSE(r.error);
      EXPECT_TRUE(r.bytes_match);
    }
  }
}

TEST_F(ExportRangesTest, APartialBlobIsReadOnlyWhereItsChunksArePresent) {
  const auto blob = make_blob(102400, 3);
  auto handle = std::make_shared<BlobFileHandle>();
  write_groups(blob, handle, {0});  // chunks [0, 16)
  const std::string present = "Bitfield { size: 102400, ranges: {[0, 16)} }";

  // 16384 bytes are exactly the 16 chunks that are present, hence 16 pieces of 1024.
  auto r = run(handle, blob, ranges({0, 16384}));
  EXPECT_EQ(r.pieces.size(), 16u);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.bytes_match);

  // 20000 bytes reach into chunk 19, so chunks 0..20 are needed. A range is checked as a whole
  // before it is read: not even the 16 present chunks are sent.
  r = run(handle, blob, ranges({0, 20000}));
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_EQ(r.error, "missing range: RangeSet{0..20}, present: " + present);

  // Ranges are served in turn, so the first one arrives before the second fails. Byte 50000 lies
  // in chunk 48 and byte 59999 in chunk 58, which gives 48..59.
  r = run(handle, blob, ranges({0, 1024, 50000, 60000}));
  EXPECT_EQ(r.pieces, (std::vector<Piece>{{0, 1024}}));
  EXPECT_EQ(r.error, "missing range: RangeSet{48..59}, present: " + present);
}

TEST_F(ExportRangesTest, AnUnknownBlobGivesOnlyNotFound) {
  const auto blob = make_blob(3000, 4);
  auto [tx, rx] = platform::async::channel<ExportRangesItem>(16);
  // Called directly because run keeps just the error's message, and here its kind matters.
  rt_->block_on(export_ranges(std::make_shared<BlobFileHandle>(), dir_.ctx(blob.hash), *db_,
                              {blob.hash, ranges({0, 100})}, tx));
  auto item = rx.try_recv();
  ASSERT_TRUE(item);
  auto* e = std::get_if<ExportRangesItem::Error>(&item->value);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->error.is_not_found());
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(ExportRangesTest, TracesTheRequestAndTheRangesWithTheSize) {
  const auto blob = make_blob(5000, 5);
  import_memory(blob.data);
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  // The last range stays open in the trace, 4000.., and is not cut to the size, which is logged
  // next to it.
  auto r = run(std::make_shared<BlobFileHandle>(), blob, ranges({0, 10, 4000}));
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(log.contains(Level::Trace, "corvane_blobs::store::fs", "ExportRangesRequest"));
  EXPECT_TRUE(log.contains(Level::Trace, "corvane_blobs::store::fs",
                           "exporting ranges: " + blob.hash.to_hex() + " RangeSet{0..10, 4000..} size=5000"));
}

}  // namespace
}  // namespace corvane_blobs::store::fs
