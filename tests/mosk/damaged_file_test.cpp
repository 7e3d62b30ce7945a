// One flipped bit in a cleanly closed file, in what an open reads before it checks any tree: the saved
// allocator state, the commit slots and the user table catalogue. A damaged file either opens, takes five commits, closes and
// opens again with every value as committed and no page in use twice, or its first open reports a
// clean error; nothing stops the process. A damaged allocator record never makes a file unopenable:
// it is derived data, and the repair rebuilds it.
#include "mosk/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "mosk/tree_store/page_store/header.h"
#include "support/mosk/database_fixture.h"
#include "support/mosk/memory_backend.h"

namespace mosk {
namespace {

using support::mosk::Batch;
using support::mosk::Contents;
using support::mosk::MemoryBackend;
using support::mosk::MemoryFile;
using tree_store::page_store::kDbHeaderSize;
using V = std::vector<std::uint8_t>;

constexpr std::uint32_t kDamagedFilePage = 4096;
constexpr std::uint64_t kDamagedFileCache = 1ULL << 20;
const char* const kTables[] = {"a", "b", "c"};

using Model = std::map<std::string, Contents>;

Result<std::unique_ptr<Database>, DatabaseError> open_damaged(const std::shared_ptr<MemoryFile>& file) {
  return open_database(std::make_unique<MemoryBackend>(file), true, kDamagedFilePage, std::nullopt, kDamagedFileCache,
                       ignore_repair_progress);
}

V key(int i) { return V{'k', static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}; }

// Batch `n` of table `t`: new keys, replaced values and removals, enough that trees split and merge.
Batch batch(int t, int n) {
  Batch b;
  for (int i = 0; i < 40 + 30 * t; ++i) {
    const int k = (i * 7 + n * 13 + t) % 400;
    if ((i + n) % 6 == 0) {
      b.emplace_back(key(k), std::nullopt);
    } else {
      b.emplace_back(key(k), V(20 + (i * 31 + n) % 180, static_cast<std::uint8_t>(n * 3 + t)));
    }
  }
  return b;
}

void apply(Contents& c, const Batch& b) {
  for (const auto& [k, v] : b) {
    if (v) {
      c[k] = *v;
    } else {
      c.erase(k);
    }
  }
}

// Commits batch `n` of every table, one commit per table, and follows it in the model.
bool commit_round(const Database& db, Model& model, int n) {
  for (int t = 0; t < 3; ++t) {
    const Batch b = batch(t, n);
    if (!support::mosk::commit_batch(db, kTables[t], b)) return false;
    apply(model[kTables[t]], b);
  }
  return true;
}

void expect_contents(const Database& db, const Model& model) {
  for (const char* t : kTables) {
    auto got = support::mosk::read_table(db, t);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == model.at(t)) << "table " << t << " differs from what was committed";
  }
}

struct CleanImage {
  V bytes;
  Model model;
  std::size_t region_record = 0;  // file offset of region 0's saved allocator record
  std::uint8_t primary_slot = 0;
  std::size_t user_catalogue = 0;  // file offset of the user table catalogue's page
};

const CleanImage& clean_image() {
  static const CleanImage image = [] {
    CleanImage img;
    auto file = std::make_shared<MemoryFile>();
    {
      auto db = open_damaged(file);
      KESTRUNE_ASSERT(db.has_value(), "a new database opens");
      for (int n = 0; n < 4; ++n) KESTRUNE_ASSERT(commit_round(**db, img.model, n), "commits succeed");
    }
    img.bytes = file->snapshot();
    // Where the close saved region 0's allocator: the bytes a quick open loads from it.
    auto copy = std::make_shared<MemoryFile>();
    copy->bytes = img.bytes;
    auto db = open_damaged(copy);
    KESTRUNE_ASSERT(db.has_value(), "the clean image opens");
    const V record = (*db)->page_manager()->allocators().region_allocators[0].to_bytes();
    img.primary_slot = (*db)->page_manager()->header().primary_slot;
    const auto catalogue = (*db)->page_manager()->get_data_root();
    KESTRUNE_ASSERT(catalogue.has_value(), "the clean image has a user catalogue");
    img.user_catalogue = static_cast<std::size_t>((*db)->page_manager()->layout().page_offset(catalogue->page_number));
    auto at = std::search(img.bytes.begin(), img.bytes.end(), record.begin(), record.end());
    KESTRUNE_ASSERT(at != img.bytes.end(), "the saved allocator record is in the file");
    KESTRUNE_ASSERT(std::search(at + 1, img.bytes.end(), record.begin(), record.end()) == img.bytes.end(),
                    "the saved allocator record is in the file once");
    img.region_record = static_cast<std::size_t>(at - img.bytes.begin());
    return img;
  }();
  return image;
}

enum class Where { RegionRecord, PrimarySlot, SecondarySlot, UserCatalogue };

struct Flip {
  Where where;
  std::size_t offset;  // from the start of the record or slot
  std::uint8_t mask;
};

std::size_t file_offset(const CleanImage& img, const Flip& f) {
  switch (f.where) {
    case Where::RegionRecord:
      return img.region_record + f.offset;
    case Where::PrimarySlot:
      return 64 + 128 * img.primary_slot + f.offset;
    case Where::SecondarySlot:
      return 64 + 128 * (1 - img.primary_slot) + f.offset;
    case Where::UserCatalogue:
      return img.user_catalogue + f.offset;
  }
  return 0;
}

// Opens the damaged image; on success commits five rounds, closes, reopens and checks everything.
// Returns whether the first open succeeded.
bool open_commit_reopen(const CleanImage& img, const Flip& f) {
  auto file = std::make_shared<MemoryFile>();
  file->bytes = img.bytes;
  file->bytes[file_offset(img, f)] ^= f.mask;
  Model model = img.model;
  {
    auto db = open_damaged(file);
    if (!db) {
      const StorageError* s = db.error().storage();
      const bool clean = db.error().kind() == DatabaseErrorKind::UpgradeRequired ||
                         (s != nullptr && s->kind() == StorageErrorKind::Corrupted);
      EXPECT_TRUE(clean) << "not a clean refusal: " << db.error().message();
      return false;
    }
    expect_contents(**db, model);
    for (int n = 10; n < 15; ++n) EXPECT_TRUE(commit_round(**db, model, n)) << "round " << n;
  }
  auto db = open_damaged(file);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return true;
  expect_contents(**db, model);
  EXPECT_TRUE(support::mosk::allocators_match_reachable(**db)) << "a page is leaked or in use twice";
  return true;
}

struct Case {
  const char* name;
  Flip flip;
  bool opens;  // a damaged allocator record must never make the file unopenable
};

const Case kCases[] = {
    // Leaf words of the region's order-0 bitmap: pages in use that read as free, free ones that read
    // as used.
    {"record_167_mask_16", {Where::RegionRecord, 167, 16}, true},
    {"record_167_mask_64", {Where::RegionRecord, 167, 64}, true},
    {"record_167_mask_128", {Where::RegionRecord, 167, 128}, true},
    {"record_158_mask_16", {Where::RegionRecord, 158, 16}, true},
    {"record_max_order", {Where::RegionRecord, 0, 1}, true},
    {"record_page_count", {Where::RegionRecord, 4, 2}, true},
    {"record_first_bitmap_offset", {Where::RegionRecord, 8, 4}, true},
    {"record_order0_bitmap_height", {Where::RegionRecord, 92, 1}, true},
    // The primary slot: a clean file's damaged primary is not used as it reads.
    {"primary_user_root_present", {Where::PrimarySlot, 1, 1}, false},
    {"primary_user_root_page", {Where::PrimarySlot, 8, 1}, false},
    {"primary_user_root_checksum", {Where::PrimarySlot, 16, 8}, false},
    {"primary_user_root_length", {Where::PrimarySlot, 32, 1}, false},
    {"primary_system_root_page", {Where::PrimarySlot, 40, 2}, false},
    {"primary_transaction_id", {Where::PrimarySlot, 104, 1}, false},
    {"primary_slot_checksum", {Where::PrimarySlot, 112, 128}, false},
    {"primary_version", {Where::PrimarySlot, 0, 1}, false},
    // The secondary slot holds no state a clean open uses.
    {"secondary_user_root_page", {Where::SecondarySlot, 8, 1}, true},
    {"secondary_transaction_id", {Where::SecondarySlot, 104, 1}, true},
};

class OneFlippedBit : public ::testing::TestWithParam<Case> {};

TEST_P(OneFlippedBit, EndsWithTheDataIntactOrACleanError) {
  EXPECT_EQ(open_commit_reopen(clean_image(), GetParam().flip), GetParam().opens);
}

INSTANTIATE_TEST_SUITE_P(DamagedFile, OneFlippedBit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Every bit of the words that say which of the region's pages are free: the open falls back to a
// repair, whose allocators hold exactly what the trees use.
TEST(DamagedFile, EveryBitOfTheAllocatorRecordsPageWordsFallsBackToARepair) {
  const CleanImage& img = clean_image();
  for (std::size_t offset = 152; offset < 168; ++offset) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("record byte " + std::to_string(offset) + ", bit " + std::to_string(bit));
      auto file = std::make_shared<MemoryFile>();
      file->bytes = img.bytes;
      file->bytes[img.region_record + offset] ^= static_cast<std::uint8_t>(1 << bit);
      auto db = open_damaged(file);
      ASSERT_TRUE(db) << db.error().message();
      expect_contents(**db, img.model);
      EXPECT_TRUE(support::mosk::allocators_match_reachable(**db));
    }
  }
}

// One bit of the user table catalogue's page (three tables: one leaf), in each part of it (the page's
// header, the names, every field of the definitions, the bytes past the last entry) and at a seeded
// sample of places besides: the open repairs or refuses; it never opens with a table lost, renamed or
// reading another's tree.
TEST(DamagedFile, OneBitOfTheUserCatalogueIsRepairedOrRefusedNeverOpenedSilently) {
  const CleanImage& img = clean_image();
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < 400; i += 3) offsets.push_back(i);  // header, names and definitions
  offsets.push_back(4000);                                          // past the last entry
  std::mt19937 rng(62);
  for (int i = 0; i < 64; ++i) offsets.push_back(std::uniform_int_distribution<std::size_t>(0, 1023)(rng));
  std::size_t refused = 0;
  for (const std::size_t offset : offsets) {
    const auto mask = static_cast<std::uint8_t>(1 << std::uniform_int_distribution<int>(0, 7)(rng));
    SCOPED_TRACE("catalogue byte " + std::to_string(offset) + ", mask " + std::to_string(mask));
    if (!open_commit_reopen(img, {Where::UserCatalogue, offset, mask})) ++refused;
  }
  EXPECT_GT(refused, 0u);  // the flips did reach what the checksum covers
}

}  // namespace
}  // namespace mosk
