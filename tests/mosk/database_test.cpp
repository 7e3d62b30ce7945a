/*
 * Opens, repairs and closes databases over an in-memory file, checking both what callers get and
 * the raw bytes left behind. Each open wraps a shared file in a new backend, so a test can end one
 * database, alter or copy the bytes, and open them again. Leaving the inner scope destroys the
 * database, and that is what closes it. The header's recovery flag links the cases: it is set
 * while a database is open, cleared by a clean close, and makes the next open repair. Crash images
 * are therefore mostly taken before the scope ends.
 */
#include "mosk/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mosk/tree_store/btree.h"
#include "mosk/tree_store/page_store/header.h"
#include "mosk/tree_store/system_table.h"
#include "mosk/tree_store/table_tree.h"
#include "support/mosk/database_fixture.h"
#include "support/mosk/fault_injecting_backend.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/table_fixture.h"

namespace mosk {
namespace {

using support::mosk::MemoryBackend;
using support::mosk::MemoryFile;
using tree_store::page_store::DatabaseHeader;
using tree_store::page_store::kDbHeaderSize;
using tree_store::page_store::decode_file_header;
using tree_store::page_store::encode_file_header;
using V = std::vector<std::uint8_t>;

constexpr std::uint32_t kPage = 4096;
constexpr std::uint64_t kCache = 1ULL << 20;

// Collects the progress values a repair reports and can stop it at one of them. The callback
// captures this object by pointer, so a Recorder has to outlive the open it is passed to. The
// abort test is exact equality on doubles, so abort_at must be a value the repair really reports,
// such as the initial 0.0.
struct Recorder {
  std::vector<double> seen;
  std::optional<double> abort_at;
  RepairCallback callback() {
    return [this](RepairProgress& p) {
      seen.push_back(p.progress);
      if (abort_at && p.progress == *abort_at) p.aborted = true;
    };
  }
};

// Each call builds a separate backend over the same bytes, which is how a test reopens what an
// earlier database left. Without a recorder the progress reports are dropped, so a repair would go
// unnoticed.
Result<std::unique_ptr<Database>, DatabaseError> open(const std::shared_ptr<MemoryFile>& file, Recorder* rec = nullptr,
                                                     bool allow_initialize = true) {
  RepairCallback cb = rec ? rec->callback() : RepairCallback(ignore_repair_progress);
  return open_database(std::make_unique<MemoryBackend>(file), allow_initialize, kPage, std::nullopt, kCache, cb);
}

// Parses a snapshot of the bytes, so it shows what has been written through the backend, even
// while a database is still open on the file.
DatabaseHeader header_on_disk(const MemoryFile& file) {
  auto bytes = file.snapshot();
  KESTRUNE_ASSERT(bytes.size() >= kDbHeaderSize, "file holds a header");
  auto decoded = decode_file_header(std::span<const std::uint8_t, kDbHeaderSize>(bytes.data(), kDbHeaderSize));
  KESTRUNE_ASSERT(decoded.has_value(), "header decodes");
  return decoded->first;
}

// Builds keys from..from+count-1, each with 64 bytes of the given fill. The fill marks which
// commit a value came from: writing numbered(0, 10, 2) over numbered(0, 10, 1) keeps ten keys and
// changes each value.
support::mosk::Batch numbered(int from, int count, std::uint8_t fill) {
  support::mosk::Batch b;
  for (int i = from; i < from + count; ++i) b.emplace_back(support::mosk::numbered_key(i), V(64, fill));
  return b;
}

TEST(OpenDatabase, NewFileIsCreatedRepairedAndMarkedInUse) {
  auto file = std::make_shared<MemoryFile>();
  Recorder rec;
  auto db = open(file, &rec);
  ASSERT_TRUE(db) << db.error().message();
  // A new file goes through the repair as well. The 0.3 step is absent because it is reported only
  // when the repair has to fall back to the other commit slot.
  EXPECT_EQ(rec.seen, (std::vector<double>{0.0, 0.6, 0.9}));
  const DatabaseHeader h = header_on_disk(*file);
  EXPECT_TRUE(h.recovery_required);
  EXPECT_EQ(h.region_header_pages, 0U);
  EXPECT_EQ(h.num_full_regions, 0U);
  EXPECT_GT(h.trailing_region_data_pages, 0U);
  EXPECT_EQ(h.page_size, kPage);
  // The file must be exactly as long as the header's layout says, with no spare bytes at the end.
  EXPECT_EQ(file->snapshot().size(), h.layout().len());
  // Creation, then the repair's commit under id 1.
  EXPECT_EQ(h.primary().transaction_id, TransactionId{1});
  EXPECT_FALSE(h.primary().user_root);
  // Reading a table that was never written yields an empty result here, not an error.
  auto empty = support::mosk::read_table(**db, "t");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The file's first bytes decide whether it is created, refused or opened; a refused file is left
// exactly as it was.
TEST(OpenDatabase, ClassifiesTheFileByItsFirstBytes) {
  // What a creation leaves on disk before its second header write: the full length and the first
  // header without the magic.
  std::vector<std::uint8_t> interrupted;
  {
    auto fresh = std::make_shared<MemoryFile>();
    ASSERT_TRUE(open(fresh));
    interrupted = fresh->snapshot();
    const DatabaseHeader created = [&] {
      // Rebuilds the first header from the finished file's layout, under id 0 instead of the
      // repair's id 1. The two-phase flag has to be set too, or the bytes would not equal the
      // header that creation writes.
      DatabaseHeader h = DatabaseHeader::create(header_on_disk(*fresh).layout(), TransactionId{0});
      h.two_phase_commit = true;
      return h;
    }();
    const auto bytes = encode_file_header(created, false);
    // Zero the whole image first, then lay the header over it: at that point of a creation nothing
    // but the header has content.
    std::fill(interrupted.begin(), interrupted.end(), 0);
    std::copy(bytes.begin(), bytes.end(), interrupted.begin());
  }
  // One flipped bit is enough to turn an unfinished creation, which may be started over, into a
  // file that must be refused.
  std::vector<std::uint8_t> not_initial = interrupted;
  not_initial[300] ^= 1;  // a slot checksum byte: no longer exactly the first header
  std::vector<std::uint8_t> garbage(1 << 20, 0);
  garbage[100] = 7;
  // Zero headers over more than a fresh creation's zeros: a database whose first sector was wiped
  // must not come back empty.
  std::vector<std::uint8_t> wiped;
  {
    auto real = std::make_shared<MemoryFile>();
    {
      // The scope closes the database before the snapshot, so the wiped image comes from a cleanly
      // closed file and the missing header is its sole damage.
      auto db = open(real);
      ASSERT_TRUE(db);
      ASSERT_TRUE(support::mosk::commit_batch(**db, "t", numbered(0, 1030, 1)));
    }
    wiped = real->snapshot();
    std::fill(wiped.begin(), wiped.begin() + kDbHeaderSize, 0);
  }
  // With the set byte at the very end, a check that looked at the header alone, or stopped early,
  // would take this file for a new one.
  std::vector<std::uint8_t> zero_but_one_byte(interrupted.size(), 0);
  zero_but_one_byte[interrupted.size() - 1] = 1;
  // Every byte is zero, so the length alone, one page more than a new file's, has to rule out
  // creation.
  std::vector<std::uint8_t> zero_and_longer(interrupted.size() + kPage, 0);

  // kInvalidData stands for an I/O error of kind InvalidData, kCorrupted for the storage error of
  // that name. Both arrive wrapped as DatabaseErrorKind::Storage.
  enum Outcome { kOpens, kInvalidData, kCorrupted };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool allow_initialize;
    Outcome outcome;
  };
  // Forbidding initialisation changes the result just for files that could be created anew: empty,
  // all zero at a new file's length, or holding the unfinished first header. The wiped database is
  // Corrupted either way, so its damage is not hidden behind InvalidData.
  const Case cases[] = {
      {"empty, initialisation allowed", {}, true, kOpens},
      {"empty, no initialisation", {}, false, kInvalidData},
      {"5 bytes", V(5, 0), true, kInvalidData},
      {"9 zero bytes", V(9, 0), true, kInvalidData},
      {"all zero over a new file's length", V(interrupted.size(), 0), true, kOpens},
      {"all zero, no initialisation", V(interrupted.size(), 0), false, kInvalidData},
      {"first header without magic", interrupted, true, kOpens},
      {"first header without magic, no initialisation", interrupted, false, kInvalidData},
      {"a header without magic that is not the first one", not_initial, true, kInvalidData},
      {"zero magic, other bytes in the header", garbage, true, kInvalidData},
      {"wrong magic", V(1 << 20, 0xAB), true, kInvalidData},
      {"zero header over a database with entries", wiped, true, kCorrupted},
      {"zero header, no initialisation", wiped, false, kCorrupted},
      {"zero header, one byte set at the end", zero_but_one_byte, true, kCorrupted},
      {"zero header, longer than a new file", zero_and_longer, true, kCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::make_shared<MemoryFile>();
    file->bytes = c.bytes;
    auto db = open(file, nullptr, c.allow_initialize);
    if (c.outcome == kOpens) {
      ASSERT_TRUE(db) << db.error().message();
      // A set flag shows that the open went all the way to a live database instead of merely
      // accepting the bytes.
      EXPECT_TRUE(header_on_disk(*file).recovery_required);
      continue;
    }
    ASSERT_FALSE(db);
    ASSERT_EQ(db.error().kind(), DatabaseErrorKind::Storage);
    const StorageError* s = db.error().storage();
    if (c.outcome == kCorrupted) {
      EXPECT_EQ(s->kind(), StorageErrorKind::Corrupted) << s->message();
    } else {
      ASSERT_EQ(s->kind(), StorageErrorKind::Io) << s->message();
      EXPECT_EQ(s->io_error()->kind(), platform::error::IoKind::InvalidData);
    }
    EXPECT_EQ(file->snapshot(), c.bytes) << "a refused file was changed";
    // A refusal at this stage leaves the backend without a close call, unlike an aborted repair,
    // which closes it once.
    EXPECT_EQ(file->closes, 0U);
  }
}

// A header that decodes is still held against the requested page size and the real file length.
// The image comes from a clean close, so the changed size is the one thing wrong in each case.
TEST(OpenDatabase, RefusesGeometryItCannotTrustWithCorrupted) {
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = open(file);
    ASSERT_TRUE(db);
  }
  const auto good = file->snapshot();
  struct Case {
    const char* name;
    std::uint32_t page_size;
    std::uint64_t length;
  };
  // The stored page size is 4096, so asking for 8192 must fail. The 100-byte case keeps the magic
  // but cuts the header, and is Corrupted, whereas the 5-byte file without magic in the previous
  // test is InvalidData.
  const Case cases[] = {
      {"other page size", 8192, good.size()},
      {"shorter than its layout", kPage, good.size() - kPage},
      {"the magic, but shorter than the header", kPage, 100},
      {"a partial page past its layout", kPage, good.size() + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_shared<MemoryFile>();
    f->bytes = good;
    // Growing pads with zeros, so the last case has 100 zero bytes after the layout, less than a
    // page.
    f->bytes.resize(c.length);
    const auto before = f->bytes;
    auto db = open_database(std::make_unique<MemoryBackend>(f), true, c.page_size, std::nullopt, kCache,
                            ignore_repair_progress);
    ASSERT_FALSE(db);
    ASSERT_TRUE(db.error().storage());
    EXPECT_EQ(db.error().storage()->kind(), StorageErrorKind::Corrupted) << db.error().message();
    EXPECT_EQ(f->snapshot(), before);
  }
}

TEST(OpenDatabase, RepairAbortedAtTheStartChangesNothing) {
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(support::mosk::commit_batch(**db, "t", numbered(0, 50, 1)));
    // The process dies here: what it wrote stays, the close never happens.
    auto crashed = std::make_shared<MemoryFile>();
    // Pointing file at a copy leaves the open database on the old object. Its close at the end of
    // the scope then changes the old bytes and not the crash image.
    crashed->bytes = file->snapshot();
    file = crashed;
  }
  const auto before = file->snapshot();
  Recorder rec;
  // Progress 0.0 is the first report, so the abort comes before the repair has committed anything.
  rec.abort_at = 0.0;
  auto db = open(file, &rec);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DatabaseErrorKind::RepairAborted);
  EXPECT_EQ(db.error().message(), "Database repair aborted.");
  EXPECT_EQ(rec.seen, (std::vector<double>{0.0}));
  // At most the recovery's header rewrite, which changed no byte here: no commit was made.
  EXPECT_LE(file->write_count(), 1U);
  EXPECT_EQ(file->snapshot(), before);
  // An open that gives up during repair still closes its backend, exactly once.
  EXPECT_EQ(file->closes, 1U);
}

// A clean close saves the allocator state; the next open loads it instead of repairing, and sets the
// flag on disk again only then.
TEST(OpenDatabase, AfterACleanCloseTheNextOpenTakesTheQuickPath) {
  // Zero entries covers a database closed with no user table; 300 gives the allocators real pages
  // to save.
  for (const int entries : {0, 300}) {
    SCOPED_TRACE(entries == 0 ? "fresh database" : "after writes");
    auto file = std::make_shared<MemoryFile>();
    {
      auto db = open(file);
      ASSERT_TRUE(db);
      if (entries > 0) {
        ASSERT_TRUE(support::mosk::commit_batch(**db, "t", numbered(0, entries, 1)));
        // Rewrites keys 0 to 149 of the 300, so old pages are replaced while the table still
        // counts 300 entries.
        ASSERT_TRUE(support::mosk::commit_batch(**db, "t", numbered(0, entries / 2, 2)));
      }
      EXPECT_TRUE(header_on_disk(*file).recovery_required);
    }
    const DatabaseHeader closed = header_on_disk(*file);
    EXPECT_FALSE(closed.recovery_required);
    EXPECT_TRUE(closed.two_phase_commit);
    Recorder rec;
    auto db = open(file, &rec);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(rec.seen.empty()) << "the open repaired";
    EXPECT_TRUE(header_on_disk(*file).recovery_required);
    auto t = support::mosk::read_table(**db, "t");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), static_cast<std::size_t>(entries));
    // The loaded allocators hold exactly what a repair would rebuild.
    auto& pages = *(*db)->page_manager();
    // Taken by value, because the marking below rebuilds the allocators in place and would
    // otherwise change both sides of the comparison.
    const auto loaded = pages.allocators().region_allocators;
    pages.begin_repair();
    // Marks the pages reachable from both roots, then those listed in the two unreachable-page
    // tables. The listed pages hang off no root but still count as allocated, so leaving them out
    // would make them look free and the comparison fail.
    ASSERT_TRUE(tree_store::mark_all_pages_allocated(pages, pages.get_data_root()));
    ASSERT_TRUE(tree_store::mark_all_pages_allocated(pages, pages.get_system_root()));
    for (const std::string* name : {&tree_store::kDataPagesUnreachable, &tree_store::kSystemPagesUnreachable}) {
      ASSERT_TRUE(tree_store::mark_unreachable_pages_allocated(pages, pages.get_system_root(), *name));
    }
    EXPECT_TRUE(pages.allocators().region_allocators == loaded);
  }
}

// A process that dies after one-phase commits leaves the flag set: the next open repairs and keeps
// the newest commit whose pages verify, falling back to the other slot when they do not.
TEST(OpenDatabase, AfterACrashRepairKeepsTheNewestCommitThatVerifies) {
  for (const bool damage_newest : {false, true}) {
    SCOPED_TRACE(damage_newest ? "newest commit's pages lost" : "intact");
    auto fault = std::make_shared<support::mosk::FaultState>();
    auto file = std::make_shared<MemoryFile>();
    {
      auto db = open_database(std::make_unique<support::mosk::FaultInjectingBackend>(fault), true, kPage,
                              std::nullopt, kCache, ignore_repair_progress);
      ASSERT_TRUE(db);
      // Both commits write the same ten keys, so the fill byte read back later, 1 or 2, tells
      // which commit the repair kept.
      ASSERT_TRUE(support::mosk::commit_batch(**db, "t", numbered(0, 10, 1)));
      ASSERT_TRUE(support::mosk::commit_batch(**db, "t", numbered(0, 10, 2)));
      // What a crash leaves: the synced bytes, taken before the database closes.
      file->bytes = fault->crash_image();
      if (damage_newest) {
        // The newest commit's table root reads back as zeros, as if its write was lost.
        auto txn = (*db)->begin_read();
        ASSERT_TRUE(txn);
        auto def = txn->get_table("t", tree_store::TableKind::Table);
        ASSERT_TRUE(def && *def);
        const auto offset = (*db)->page_manager()->layout().page_offset((**def).root->page_number);
        std::fill_n(file->bytes.begin() + static_cast<std::ptrdiff_t>(offset), kPage, 0);
      }
    }
    EXPECT_TRUE(header_on_disk(*file).recovery_required);
    Recorder rec;
    auto db = open(file, &rec);
    ASSERT_TRUE(db) << db.error().message();
    // The extra 0.3 is the sign that the newest slot failed to verify and the other one was tried.
    EXPECT_EQ(rec.seen, damage_newest ? (std::vector<double>{0.0, 0.3, 0.6, 0.9})
                                      : (std::vector<double>{0.0, 0.6, 0.9}));
    auto t = support::mosk::read_table(**db, "t");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 10U);
    EXPECT_EQ(t->begin()->second, V(64, damage_newest ? 1 : 2));
    // Whichever slot was kept, the trees it leads to must pass their checksums after the repair.
    auto verified = tree_store::verify_primary_checksums(*(*db)->page_manager());
    ASSERT_TRUE(verified);
    EXPECT_TRUE(*verified);
  }
}

TEST(OpenDatabase, CloseAfterAFailedSyncLeavesTheFlagForTheNextOpen) {
  auto fault = std::make_shared<support::mosk::FaultState>();
  {
    auto db = open_database(std::make_unique<support::mosk::FaultInjectingBackend>(fault), true, kPage,
                            std::nullopt, kCache, ignore_repair_progress);
    ASSERT_TRUE(db);
    ASSERT_TRUE(support::mosk::commit_batch(**db, "t", numbered(0, 10, 1)));
    // Armed after the first commit, so that one is complete and the next must report failure.
    fault->fail_at(0);
    EXPECT_FALSE(support::mosk::commit_batch(**db, "t", numbered(0, 10, 2)));
  }
  auto file = std::make_shared<MemoryFile>();
  // Taken after the close, unlike the crash image in the previous test, so it also shows that the
  // close did not clear the flag.
  file->bytes = fault->crash_image();
  EXPECT_TRUE(header_on_disk(*file).recovery_required);
  Recorder rec;
  auto db = open(file, &rec);
  ASSERT_TRUE(db);
  EXPECT_FALSE(rec.seen.empty());
  auto t = support::mosk::read_table(**db, "t");
  ASSERT_TRUE(t);
  // Fill 1 proves that the failed second commit left no trace in the reopened table.
  EXPECT_EQ(t->begin()->second, V(64, 1));
}

TEST(OpenDatabase, AReaderKeptAfterCloseFailsItsNextFileRead) {
  auto file = std::make_shared<MemoryFile>();
  std::optional<tree_store::ReadTransaction> reader;
  std::shared_ptr<tree_store::page_store::PageManager> pages;
  {
    // The cache size is 0, so later page reads have to go to the backend. With kCache the table's
    // root could still be in memory, and the read might succeed after the close.
    auto db = open_database(std::make_unique<MemoryBackend>(file), true, kPage, std::nullopt, 0,
                            ignore_repair_progress);
    ASSERT_TRUE(db);
    ASSERT_TRUE(support::mosk::commit_batch(**db, "t", numbered(0, 500, 1)));
    auto r = (*db)->begin_read();
    ASSERT_TRUE(r);
    // Reader and page manager are moved or shared out of the scope, so both outlive the database
    // whose destruction closes the file.
    reader.emplace(std::move(*r));
    pages = (*db)->page_manager();
  }
  EXPECT_EQ(file->closes, 1U);
  // The catalogue's root page is held by the reader; the table's root must come from the file.
  auto def = reader->get_table("t", tree_store::TableKind::Table);
  ASSERT_TRUE(def && *def);
  auto tree = tree_store::Btree::make((**def).root, tree_store::page_store::PageHint::Clean, reader->guard(), *pages,
                                      tree_store::TreeSpec{});
  // Making the tree already reads its root page, so the error appears here and not at a later
  // lookup.
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().kind(), StorageErrorKind::DatabaseClosed);
  EXPECT_EQ(tree.error().message(), "Database has been closed");
}

}  // namespace
}  // namespace mosk
