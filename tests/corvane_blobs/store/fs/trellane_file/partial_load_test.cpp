/*
 * Checks which chunks PartialFileState::load reports for a blob left in files. A stored bitfield
 * image is used only when its length, hash and contents hold up; otherwise the chunks are worked
 * out again from the data, outboard and sizes files. The tests fill a store directory, through a
 * batch write or file by file, run the load and compare its bitfield. Since a load also empties
 * the bitfield file, an image serves one load at most.
 */
#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/trellane_file/bitfield_image.h"
#include "corvane_blobs/store/fs/trellane_file/blob_file_handle.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "corvane_blobs/store/fs/trellane_file/blob_storage.h"
#include "support/log/captured_log.h"

namespace corvane_blobs::store::fs::trellane_file {
namespace {

using api::blobs::Bitfield;
using api::blobs::ChunkRangeSet;
using testing::batch;
using testing::make_blob;
using testing::received;
using testing::StoreDir;

// Boundaries open and close ranges in turn, end excluded: {0, 32} is chunks 0 to 31. They must
// increase, as the result is dereferenced unchecked.
ChunkRangeSet partial_set(std::vector<std::uint64_t> b) { return *ChunkRangeSet::from_boundaries(std::move(b)); }

// A 100000-byte partial blob in files holding its first two groups and every parent pair.
void write_partial(StoreDir& dir, const testing::TestBlob& blob) {
  // The handle goes away without the stop hook, so no bitfield file is left behind; the "missing"
  // case relies on that.
  BlobFileHandle handle;
  handle.install(Absent{});
  ASSERT_TRUE(handle.write_batch(batch(blob, true, {0, 1}), received(blob, {0, 1}), dir.ctx(blob.hash)));
}

// The first 32 bytes are the payload's own BLAKE3 hash, so a malformed payload passes the hash
// check and has to be turned down when it is decoded.
std::vector<std::uint8_t> image_with_payload(std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> image(32);
  image.insert(image.end(), payload.begin(), payload.end());
  const auto d = platform::blake3::hash(payload);
  std::copy(d.begin(), d.end(), image.begin());
  return image;
}

TEST(PartialFileState, LoadTrustsOnlyAWholeCheckedBitfieldAndEmptiesIt) {
  const auto blob = make_blob(100000);
  const Bitfield rebuilt(partial_set({0, 32}), 100000);
  // A correct image that differs from what the files prove: used as it is.
  const auto stored = encode_bitfield_image(Bitfield(partial_set({0, 16}), 100000));
  auto changed = stored;
  // Byte 35 lies behind the 32 hash bytes, so the payload no longer matches its hash.
  changed[35] ^= 1;
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> file;  // none: missing
    Bitfield want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, rebuilt},
      {"marked dirty", std::vector<std::uint8_t>{}, rebuilt},
      {"too short", std::vector<std::uint8_t>(31, 7), rebuilt},
      {"hash mismatch", changed, rebuilt},
      {"zero count", image_with_payload({0x00}), rebuilt},
      {"not increasing", image_with_payload({0x03, 0x10, 0x05, 0x05}), rebuilt},
      {"cut short", image_with_payload({0x03, 0x10, 0x05}), rebuilt},
      {"too long", stored, rebuilt},  // a sparse file past the cap: never read
      {"correct", stored, Bitfield(partial_set({0, 16}), 100000)},
  };
  for (const auto& c : cases) {
    StoreDir dir;
    write_partial(dir, blob);
    const auto path = dir.options.path.bitfield_file(blob.hash);
    if (c.file) dir.write(path, *c.file);
    // The valid image stays at the front of these 67108865 bytes, so the length alone has to rule
    // it out.
    if (std::string_view(c.name) == "too long") std::filesystem::resize_file(path, (64 << 20) + 1);
    auto loaded = PartialFileState::load(dir.ctx(blob.hash));
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(loaded->bitfield, c.want) << c.name << ": " << loaded->bitfield.to_string();
    // A load creates no bitfield file where there was none; one that was there stays but ends up
    // empty, used or not.
    EXPECT_EQ(std::filesystem::exists(path), c.file.has_value()) << c.name;
    if (c.file) {
      EXPECT_EQ(std::filesystem::file_size(path), 0u) << c.name;
    }
  }
}

TEST(PartialFileState, ASecondLoadWithoutPersistRebuilds) {
  StoreDir dir;
  const auto blob = make_blob(100000);
  write_partial(dir, blob);
  dir.write(dir.options.path.bitfield_file(blob.hash), encode_bitfield_image(Bitfield(partial_set({0, 16}), 100000)));
  test_support::CapturedLog log;
  // The planted set is smaller than what the files prove, so the result shows which source was
  // used: the image first, then, with the image emptied, both groups.
  EXPECT_EQ(PartialFileState::load(dir.ctx(blob.hash))->bitfield.ranges(), partial_set({0, 16}));
  EXPECT_EQ(PartialFileState::load(dir.ctx(blob.hash))->bitfield.ranges(), partial_set({0, 32}));
  EXPECT_TRUE(log.contains(platform::log::Level::Trace, kLogTarget, "File marked dirty"));
  EXPECT_TRUE(log.contains(platform::log::Level::Trace, kLogTarget, "reconstructing bitfield from outboard"));
  EXPECT_TRUE(log.contains(platform::log::Level::Info, kLogTarget, "reconstructed range is"));
}

TEST(PartialFileState, RebuildCountsOnlyGroupsThatCheckOut) {
  const auto blob = make_blob(100000);
  const auto small = make_blob(10000);
  struct Case {
    const char* name;
    const testing::TestBlob* blob;
    std::size_t data_len;     // bytes of .data: the blob's bytes, zeros past `good`
    std::size_t good;         // bytes that are correct
    std::vector<std::uint8_t> sizes;
    ChunkRangeSet want;
  };
  // Low byte first in eight bytes: 100000 is 0x186A0 and gives A0 86 01 and five zeros.
  auto le = [](std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
  };
  // A group counts only when all its bytes are right. 16384 * 3 + 100 is three whole groups and a
  // piece of the fourth, so 3 * 16 = 48 chunks. 40000 bytes end inside the third group, so 32. The
  // 10000-byte blob is a single group: all or nothing.
  const Case cases[] = {
      {"two good groups", &blob, 100000, 32768, le(100000), partial_set({0, 32})},
      {"short data file", &blob, 40000, 32768, le(100000), partial_set({0, 32})},
      {"all good", &blob, 100000, 100000, le(100000), ChunkRangeSet::all()},
      {"middle group torn", &blob, 100000, 16384 * 3 + 100, le(100000), partial_set({0, 48})},
      {"sizes shorter than a slot", &blob, 100000, 100000, {1, 2, 3}, ChunkRangeSet()},
      {"small blob checks out", &small, 10000, 10000, le(10000), ChunkRangeSet::all()},
      {"small blob torn", &small, 10000, 9000, le(10000), ChunkRangeSet()},
  };
  for (const auto& c : cases) {
    StoreDir dir;
    const auto& b = *c.blob;
    std::vector<std::uint8_t> data(c.data_len, 0);
    std::copy(b.data.begin(), b.data.begin() + static_cast<std::ptrdiff_t>(std::min(c.good, c.data_len)), data.begin());
    // The outboard is correct in every case and no bitfield file is written, so the result hangs
    // on the data and the sizes alone.
    dir.write(dir.options.path.data_file(b.hash), data);
    dir.write(dir.options.path.outboard_file(b.hash), b.outboard);
    dir.write(dir.options.path.sizes_file(b.hash), c.sizes);
    auto loaded = PartialFileState::load(dir.ctx(b.hash));
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(loaded->bitfield.ranges(), c.want) << c.name << ": " << loaded->bitfield.to_string();
  }
}

TEST(PartialFileState, LoadFailsOnlyWhenADataFileCannotBeOpened) {
  const auto blob = make_blob(100000);
  for (std::uint64_t n = 0; n < 3; ++n) {
    StoreDir dir;
    dir.fs.fail_at = n;  // the opens of .data, .otrl4 and .sizes4
    auto loaded = PartialFileState::load(dir.ctx(blob.hash));
    ASSERT_FALSE(loaded) << n;
    // A failed load must not leave the data file registered as open.
    EXPECT_FALSE(dir.registry.is_open(dir.options.path.data_file(blob.hash))) << n;
  }
  StoreDir dir;
  write_partial(dir, blob);
  dir.write(dir.options.path.bitfield_file(blob.hash), encode_bitfield_image(Bitfield(partial_set({0, 16}), 100000)));
  // Offsets count from the operations already done; the load's three opens take 0 to 2. An image
  // that cannot be emptied would still look valid to a later load, so it is not used now either.
  dir.fs.fail_at = dir.fs.operations() + 4;  // truncating the bitfield fails: rebuild instead
  auto loaded = PartialFileState::load(dir.ctx(blob.hash));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bitfield.ranges(), partial_set({0, 32}));
}

}  // namespace
}  // namespace corvane_blobs::store::fs::trellane_file
