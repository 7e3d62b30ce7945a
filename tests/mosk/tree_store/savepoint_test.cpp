/*
 * Tests persistent savepoints: the fixed-size record that stores one, loading the records into a
 * fresh tracker, and the hold a loaded one has on pages that later commits replace.
 * `store_savepoints` writes records straight into the system tables; `reopen_tracker` then plays
 * the part of a new open, after which `load_persistent_savepoints` must rebuild the id counter and
 * the reader registrations. One test goes through `open_database` instead, opening the same
 * in-memory file again and again. Damaged records must be reported as `Corrupted`.
 */
#include "mosk/tree_store/savepoint.h"

#include <gtest/gtest.h>

#include "mosk/database.h"
#include "mosk/little_endian.h"
#include "mosk/tree_store/read_transaction.h"
#include "mosk/tree_store/savepoint_table_shapes.h"
#include "mosk/tree_store/system_table.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"
#include "support/mosk/table_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::PageHint;
using page_store::PageManager;
using page_store::PageNumber;
using page_store::TreeRoot;
using V = std::vector<std::uint8_t>;

constexpr TreeSpec kSavepointSpec{std::nullopt, std::nullopt, bytewise_order};

// The page manager and tracker that a write transaction needs, over an in-memory file with
// 512-byte pages. Both are plain shared pointers that a test may replace; the next `begin` uses
// whatever they point to then.
struct SavepointDb {
  std::shared_ptr<PageManager> pages = [] {
    support::mosk::NewFileOptions o;
    o.page_size = 512;
    o.usable_bytes = 512 * 512;
    return std::shared_ptr<PageManager>(
        support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), o));
  }();
  std::shared_ptr<TransactionTracker> tracker = std::make_shared<TransactionTracker>(TransactionId{1});

  std::unique_ptr<WriteTransaction> begin() {
    auto txn = begin_write_transaction(pages, tracker);
    KESTRUNE_ASSERT(txn.has_value(), "begin");
    return std::move(*txn);
  }
  // A fresh tracker over the same file, as the next open builds it.
  void reopen_tracker() { tracker = std::make_shared<TransactionTracker>(pages->last_committed_transaction_id()->next()); }
};

V id_bytes(std::uint64_t id) {
  V out(8);
  detail::store_le<std::uint64_t>(out.data(), id);
  return out;
}

// Commits the savepoint tables as given: records under their ids, and the next id when set.
void store_savepoints(SavepointDb& db, const std::vector<std::pair<std::uint64_t, V>>& records, std::optional<std::uint64_t> next) {
  auto txn = db.begin();
  // A failed assertion inside the lambda leaves the lambda alone, so the commit below would still
  // run, with the test marked as failed.
  txn->with_system_tables([&](TableTree& cat) {
    {
      // Ids are stored as little-endian bytes, whose bytewise order is not the numeric one (256
      // would come before 1), so the table is opened with the order of its own spec. The block
      // ends this handle before the second table is opened on the same catalogue.
      auto t = open_system_table(cat, kPersistentSavepoints, persistent_savepoints_table_definition(),
                                 kPersistentSavepointsSpec.order);
      ASSERT_TRUE(t);
      for (const auto& [id, record] : records) ASSERT_TRUE(t->tree().insert(id_bytes(id), record));
    }
    if (next) {
      auto t = open_system_table(cat, kNextSavepointId, next_savepoint_id_table_definition(), kNextSavepointIdSpec.order);
      ASSERT_TRUE(t);
      // The next id is a single entry under the empty key.
      ASSERT_TRUE(t->tree().insert(Bytes(), id_bytes(*next)));
    }
  });
  ASSERT_TRUE(txn->commit());
}

// Writes keys [0, count) with `fill` into table "t" and commits.
void write_table(SavepointDb& db, int count, std::uint8_t fill) {
  auto txn = db.begin();
  txn->mark_dirty();
  txn->with_user_tables([&](TableTree& cat) {
    auto def = cat.get_or_create_table("t", support::mosk::fresh_table());
    ASSERT_TRUE(def);
    BtreeMut table(def->root, kSavepointSpec, *db.pages, txn->user_state());
    for (int i = 0; i < count; ++i) ASSERT_TRUE(table.insert(support::mosk::numbered_key(i), V(40, fill)));
    // The new root and length are merely staged here; `commit` has to carry them into the
    // catalogue.
    cat.stage_update("t", table.root(), table.root()->length);
  });
  ASSERT_TRUE(txn->commit());
}

// Number of entries in the system table `name`, or 0 when the table is absent or has no root. It
// looks the table up from the page manager's system root, without opening a transaction.
std::size_t committed_entries(PageManager& pages, const std::string& name) {
  auto cat = Btree::make(pages.get_system_root(), PageHint::None, TransactionGuard::fake(), pages, kCatalogueSpec);
  KESTRUNE_ASSERT(cat.has_value(), "catalogue");
  auto stored = cat->get(Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  KESTRUNE_ASSERT(stored.has_value(), "lookup");
  if (!*stored) return 0;
  auto def = TableDefinition::decode((*stored)->value());
  return def->root ? def->root->length : 0;
}

TEST(Savepoint, RecordsRoundTripAndDamagedOnesAreCorruption) {
  Savepoint s;
  s.savepoint_id = SavepointId{7};
  s.transaction_id = TransactionId{0x0102030405060708};
  s.user_root = TreeRoot{PageNumber{1, 2, 3}, (page_store::Checksum{5} << 64) | 9, 11};
  // The record is 50 bytes: the version at 0, the savepoint id at 1 to 8, the transaction id at 9
  // to 16, the root-present flag at 17 and 32 bytes of root. Numbers are little-endian, so byte 9
  // is the lowest byte of the transaction id, 0x08.
  const V bytes = s.encode();
  ASSERT_EQ(bytes.size(), 50U);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[9], 0x08);
  EXPECT_EQ(bytes[17], 1);
  auto back = Savepoint::decode(bytes, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->savepoint_id, s.savepoint_id);
  EXPECT_EQ(back->transaction_id, s.transaction_id);
  EXPECT_EQ(back->user_root, s.user_root);

  // Without a root the trailing bytes are there but not read.
  V no_root = bytes;
  no_root[17] = 0;
  ASSERT_TRUE(Savepoint::decode(no_root, nullptr));
  EXPECT_FALSE(Savepoint::decode(no_root, nullptr)->user_root);

  struct Bad {
    const char* what;
    V record;
  };
  V version = bytes;
  version[0] = 2;
  V present = bytes;
  present[17] = 2;
  // Each record breaks one rule and keeps the others: a length of exactly 50, version 3, and a
  // flag of 0 or 1.
  for (const Bad& c : {Bad{"49 bytes", V(bytes.begin(), bytes.end() - 1)}, Bad{"51 bytes", [&] {
                         V v = bytes;
                         v.push_back(0);
                         return v;
                       }()},
                       Bad{"version 2", version}, Bad{"root-present byte 2", present}}) {
    auto bad = Savepoint::decode(c.record, nullptr);
    ASSERT_FALSE(bad) << c.what;
    EXPECT_EQ(bad.error().kind(), StorageErrorKind::Corrupted) << c.what;
  }
}

TEST(Savepoint, AFileWithoutSavepointsLoadsNoneAndGainsNoTable) {
  SavepointDb db;
  write_table(db, 10, 1);
  // Kept to show that loading from a file without savepoint tables leaves the system root as it
  // was.
  const auto system_root = db.pages->get_system_root();
  db.reopen_tracker();
  ASSERT_TRUE(load_persistent_savepoints(db.pages, db.tracker));
  EXPECT_FALSE(db.tracker->has_valid_savepoints());
  EXPECT_EQ(db.tracker->next_savepoint_id(), SavepointId{0});
  EXPECT_FALSE(db.tracker->live_write_transaction());
  EXPECT_EQ(db.pages->get_system_root(), system_root);
  // The loading transaction took an id: the caller's first write gets the one after it.
  EXPECT_EQ(db.begin()->transaction_id(), TransactionId{*db.pages->last_committed_transaction_id()}.next().next().next());
}

TEST(Savepoint, LoadedSavepointsRestoreTheCounterAndHoldTheirStates) {
  SavepointDb db;
  write_table(db, 200, 1);
  const TransactionId saved = *db.pages->last_committed_transaction_id();
  Savepoint with_root;
  with_root.savepoint_id = SavepointId{3};
  with_root.transaction_id = saved;
  with_root.user_root = db.pages->get_data_root();
  Savepoint without_root;
  without_root.savepoint_id = SavepointId{5};
  without_root.transaction_id = TransactionId{1};
  // Two choices make the checks below sharper: the records go in as 5 then 3, so an ascending list
  // cannot come from insertion order, and the stored next id 7 differs from the highest id plus
  // one, 6, so the counter must come from its table.
  store_savepoints(db, {{5, without_root.encode()}, {3, with_root.encode()}}, 7);

  db.reopen_tracker();
  ASSERT_TRUE(load_persistent_savepoints(db.pages, db.tracker));
  EXPECT_EQ(db.tracker->next_savepoint_id(), SavepointId{7});
  // Oldest goes by savepoint id: 3 wins although savepoint 5 names the earlier transaction 1. The
  // oldest live reader goes by transaction, so there it is 1.
  EXPECT_EQ(db.tracker->oldest_savepoint(), std::make_pair(SavepointId{3}, saved));
  EXPECT_EQ(db.tracker->read_count(saved), 1U);
  EXPECT_EQ(db.tracker->read_count(TransactionId{1}), 1U);  // no root, still a reader
  EXPECT_EQ(db.tracker->oldest_live_read_transaction(), TransactionId{1});

  auto txn = db.begin();
  auto ids = list_persistent_savepoints(*txn);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<SavepointId>{SavepointId{3}, SavepointId{5}}));
  auto got = get_persistent_savepoint(*txn, SavepointId{3});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user_root, with_root.user_root);
  // The record holds no tracker, so the lookup has to attach the one in use.
  EXPECT_EQ(got->tracker, db.tracker);
  auto missing = get_persistent_savepoint(*txn, SavepointId{4});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SavepointErrorKind::Missing);
  ASSERT_TRUE(txn->abort());
  txn.reset();

  // Later commits neither release the pages the saved state uses nor forget what they allocated.
  write_table(db, 200, 2);
  write_table(db, 200, 3);
  EXPECT_GT(committed_entries(*db.pages, kDataPagesUnreachable), 0U);
  EXPECT_GT(committed_entries(*db.pages, kDataPagesAllocated), 0U);
  auto cat = Btree::make(with_root.user_root, PageHint::None, TransactionGuard::fake(), *db.pages, kCatalogueSpec);
  ASSERT_TRUE(cat);
  auto def = cat->get(Bytes(reinterpret_cast<const std::uint8_t*>("t"), 1));
  ASSERT_TRUE(def && *def);
  auto t = Btree::make(TableDefinition::decode((*def)->value())->root, PageHint::None, TransactionGuard::fake(),
                       *db.pages, kSavepointSpec);
  ASSERT_TRUE(t);
  auto v = t->get(support::mosk::numbered_key(150));
  ASSERT_TRUE(v && *v);
  // The value from the first write must still be there, not the 2 or 3 written since.
  EXPECT_EQ(V((*v)->value().begin(), (*v)->value().end()), V(40, 1));
}

TEST(Savepoint, AReopenedDatabaseKeepsTheSavedStateThroughCommitsAndRepairs) {
  auto file = std::make_shared<support::mosk::MemoryFile>();
  auto open = [&] {
    // Each call makes a new backend over the same `file`, so the contents survive the closing of a
    // database.
    auto db = open_database(std::make_unique<support::mosk::MemoryBackend>(file), true, 4096, std::nullopt, 1 << 20);
    KESTRUNE_ASSERT(db.has_value(), "open");
    return std::move(*db);
  };
  SavepointDb view;  // only its helpers: each step below swaps in the open database's page manager and tracker
  auto use = [&](Database& db) {
    view.pages = db.page_manager();
    view.tracker = db.transaction_tracker();
  };
  std::optional<TreeRoot> saved_root;
  {
    auto db = open();
    use(*db);
    write_table(view, 300, 1);
    Savepoint s;
    s.savepoint_id = SavepointId{0};
    s.transaction_id = *view.pages->last_committed_transaction_id();
    // Remembered outside the record as well, so that the later rounds can read the saved state
    // without asking the savepoint for it.
    s.user_root = saved_root = view.pages->get_data_root();
    store_savepoints(view, {{0, s.encode()}}, 1);
  }
  // The second round opens a file that the first has already committed to, so the hold must
  // survive a reopening as well as a commit.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto db = open();
    use(*db);
    EXPECT_TRUE(db->transaction_tracker()->has_valid_savepoints());
    EXPECT_EQ(db->transaction_tracker()->next_savepoint_id(), SavepointId{1});
    write_table(view, 300, static_cast<std::uint8_t>(10 + round));
    // Every page of the saved state is still what it was.
    auto cat = Btree::make(saved_root, PageHint::None, TransactionGuard::fake(), *view.pages, kCatalogueSpec);
    ASSERT_TRUE(cat);
    auto def = cat->get(Bytes(reinterpret_cast<const std::uint8_t*>("t"), 1));
    ASSERT_TRUE(def && *def);
    const auto root = TableDefinition::decode((*def)->value())->root;
    // The expected checksum comes from the saved catalogue, so a page of the old table that had
    // been reused for new contents would no longer match.
    auto verified = verify_subtree_checksums(*view.pages, root->page_number, root->checksum, kSavepointSpec);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(*verified);
  }
}

TEST(Savepoint, ADamagedRecordFailsTheLoad) {
  SavepointDb db;
  Savepoint s;
  s.savepoint_id = SavepointId{1};
  V record = s.encode();
  // Leaves 49 bytes, one short of the fixed length.
  record.pop_back();
  store_savepoints(db, {{1, record}}, std::nullopt);
  db.reopen_tracker();
  auto loaded = load_persistent_savepoints(db.pages, db.tracker);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), StorageErrorKind::Corrupted);
  // The load runs inside a write transaction of its own, which must be ended on the failing path
  // too.
  EXPECT_FALSE(db.tracker->live_write_transaction());
}

}  // namespace
}  // namespace mosk::tree_store
