/*
 * Pins down the defaults and file names derived from a store's root directory, and which files an
 * entry's state change leaves to be dropped. Names are checked as exact strings, for blob files
 * built from the hash and for temporary files drawn at random, the latter also from several
 * threads at once. The last test feeds pairs of stored and written states to
 * files_dropped_by_update and compares the list it returns.
 */
#include "corvane_blobs/store/fs/options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane_blobs/store/fs/dropped_files.h"

namespace corvane_blobs::store::fs {
namespace {

// Bytes 0 to 31 in order, so that a swapped, missing or reversed byte shows in the hex name.
Hash counting_hash() {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
  return Hash(b);
}

TEST(StoreOptions, DefaultsOfARoot) {
  const auto o = StoreOptions::new_("/r");
  EXPECT_EQ(o.path.data_path, "/r/data");
  EXPECT_EQ(o.path.temp_path, "/r/temp");
  EXPECT_EQ(o.batch.read_batch_commands, 10000u);
  EXPECT_EQ(o.batch.write_batch_commands, 1000u);
  EXPECT_EQ(o.batch.read_batch_time, std::chrono::seconds(1));
  EXPECT_EQ(o.batch.write_batch_time, std::chrono::milliseconds(500));
  EXPECT_EQ(o.inline_limits.inline_data_limit, 16384u);
  EXPECT_EQ(o.inline_limits.inline_outboard_limit, 16384u);
  EXPECT_FALSE(o.gc.has_value());
}

TEST(StoreOptions, FileNamesAreHexAndSuffixInTheDataDirectory) {
  const auto o = StoreOptions::new_("/r");
  const auto h = counting_hash();
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(o.path.data_file(h).filename().string(), hex + ".data");
  // 64 hex digits for 32 bytes plus the 5 characters of ".data".
  EXPECT_EQ(o.path.data_file(h).filename().string().size(), 69u);
  EXPECT_EQ(o.path.data_file(h).parent_path(), "/r/data");
  const std::pair<BlobFilePart, std::string> parts[] = {{BlobFilePart::Outboard, ".otrl4"},
                                                        {BlobFilePart::Data, ".data"},
                                                        {BlobFilePart::Sizes, ".sizes4"},
                                                        {BlobFilePart::Bitfield, ".bitfield"}};
  for (const auto& [part, suffix] : parts) EXPECT_EQ(o.path.file_path(part, h), "/r/data/" + hex + suffix);
  // The per-kind helpers must give the same paths as file_path, or one caller would write a file
  // that another does not find.
  EXPECT_EQ(o.path.outboard_file(h), o.path.file_path(BlobFilePart::Outboard, h));
  EXPECT_EQ(o.path.sizes_file(h), o.path.file_path(BlobFilePart::Sizes, h));
  EXPECT_EQ(o.path.bitfield_file(h), o.path.file_path(BlobFilePart::Bitfield, h));

  const auto t1 = o.path.new_temp_file();
  const auto t2 = o.path.new_temp_file();
  EXPECT_EQ(t1.parent_path(), "/r/temp");
  EXPECT_EQ(t1.filename().string().size(), 37u);
  EXPECT_EQ(t1.extension(), ".temp");
  EXPECT_NE(t1, t2);
  EXPECT_EQ(entity_dead_error().message(), "entity is dead");
}

// Names come from the system's random source on every thread: no two of many names drawn on several
// threads at once are equal, and each is 32 lowercase hex digits and ".temp".
TEST(StoreOptions, TempNamesFromManyThreadsAreDistinctLowercaseHex) {
  const auto o = StoreOptions::new_("/r");
  std::vector<std::vector<std::string>> names(4);
  std::vector<std::thread> threads;
  for (auto& list : names) {
    // Each thread appends only to its own list, and the outer vector already has its final size,
    // so the captured references stay valid and no lock is needed. The lists are read only after
    // the joins.
    threads.emplace_back([&o, &list] {
      for (int i = 0; i < 500; ++i) list.push_back(o.path.new_temp_file().filename().string());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : names) {
    for (const auto& n : list) {
      ASSERT_EQ(n.size(), 37u);
      // The first character that is not a lowercase hex digit must be the dot at index 32; an
      // uppercase digit would give a smaller index.
      EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), 32u) << n;
      all.insert(n);
    }
  }
  // 4 threads with 500 names each; a duplicate would collapse in the set and lower the count.
  EXPECT_EQ(all.size(), 2000u);
}

TEST(DroppedFiles, OnlyPartialToCompleteDropsFilesTheNewStateDoesNotOwn) {
  using P = BlobFilePart;
  const auto partial = EntryState::partial(100);
  struct Case {
    EntryState stored, written;
    std::vector<BlobFilePart> want;
  };
  // The lists are compared as vectors, so their order counts as well. Going from partial to
  // complete always drops sizes and bitfield; data goes too when it ends up inline or external,
  // and the outboard when it is inline or not needed. So owned data with an inline outboard keeps
  // its data file and loses three others. The remaining pairs, which do not go from partial to
  // complete, drop nothing.
  const Case cases[] = {
      {partial, EntryState::complete(OwnedData{100000}, OwnedOutboard{}), {P::Sizes, P::Bitfield}},
      {partial, EntryState::complete(InlineData{}, NotNeededOutboard{}), {P::Sizes, P::Bitfield, P::Data, P::Outboard}},
      {partial, EntryState::complete(OwnedData{5000000}, InlineOutboard{}), {P::Sizes, P::Bitfield, P::Outboard}},
      {partial, EntryState::complete(ExternalData{{"/x"}, 100000}, OwnedOutboard{}), {P::Sizes, P::Bitfield, P::Data}},
      {partial, EntryState::partial(100), {}},
      {EntryState::complete(OwnedData{100000}, OwnedOutboard{}), EntryState::complete(OwnedData{100000}, OwnedOutboard{}),
       {}},
      {EntryState::complete(InlineData{}, NotNeededOutboard{}), EntryState::complete(OwnedData{10}, NotNeededOutboard{}),
       {}},
      {EntryState::complete(OwnedData{10}, OwnedOutboard{}), partial, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files_dropped_by_update(c.stored, c.written), c.want)
        << c.stored.describe() << " -> " << c.written.describe();
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs

