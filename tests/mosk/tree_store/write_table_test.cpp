/*
 * Runs table handles against a page manager whose file lives in memory. A write handle edits one
 * tree inside a write transaction, and dropping it stages the new root in the user catalogue,
 * where a later open in the same transaction finds it. Db::commit flushes the staged roots and
 * publishes the catalogue, after which new read transactions see the tables. Inner blocks in the
 * tests end the handles' lives, so staging has happened before a commit or flush begins.
 */
#include "mosk/tree_store/write_table.h"

#include <gtest/gtest.h>

#include "mosk/tree_store/read_table.h"
#include "mosk/tree_store/read_transaction.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::PageManager;
using V = std::vector<std::uint8_t>;

// The blob store's hash-to-bytes tables: 32-byte hashes to raw bytes.
TableDefinition hash_bytes() {
  TableDefinition d;
  // The width is checked on open along with the type names: the mismatch cases below ask for 16
  // against this stored 32 and are refused.
  d.fixed_key_width = 32;
  d.key_type = StoredTypeName::make("corvane_blobs::Hash");
  d.value_type = StoredTypeName::bytes_type();
  return d;
}

// Puts the number big-endian in the first two bytes, so bytewise order follows numeric order: 149
// gives 0x00 0x95 and 300 gives 0x01 0x2C. Keys are distinct for 0 to 65535.
V hash(int i) {
  V h(32, 0);
  h[0] = static_cast<std::uint8_t>(i >> 8);
  h[1] = static_cast<std::uint8_t>(i);
  return h;
}

struct Db {
  // Shared with the backend, so a test can still read the file's counters after the page manager
  // has taken the backend over.
  std::shared_ptr<support::mosk::MemoryFile> file = std::make_shared<support::mosk::MemoryFile>();
  std::shared_ptr<PageManager> pages;
  std::shared_ptr<TransactionTracker> tracker = std::make_shared<TransactionTracker>(TransactionId{0});
  Db() {
    support::mosk::NewFileOptions o;
    // Small pages make small tables span several of them: 100 entries of a 32-byte key and a
    // 20-byte value are 5200 bytes, over ten pages of 512.
    o.page_size = 512;
    o.usable_bytes = 512 * 512;
    pages = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(file), o);
  }
  std::unique_ptr<WriteTransaction> write() {
    auto w = begin_write_transaction(pages, tracker);
    // The gtest ASSERT macros return void and can't be used in a function that returns a value.
    KESTRUNE_ASSERT(w.has_value(), "write transaction");
    return std::move(*w);
  }
  // Writes the staged tables into the user catalogue and makes it the latest commit.
  void commit(std::unique_ptr<WriteTransaction> w) {
    // Flushing changes the catalogue tree, so it has to come before the checksums are finalized;
    // the root returned is the one to commit.
    auto root = w->with_user_tables([](TableTree& cat) -> Result<std::optional<page_store::TreeRoot>, StorageError> {
      if (auto r = cat.flush_pending_updates(); !r) return unexpected(std::move(r.error()));
      return cat.finalize_dirty_checksums();
    });
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(root);
    ASSERT_TRUE(pages->commit(*root, std::nullopt, w->transaction_id(), false, page_store::ShrinkPolicy::Never));
    // A write transaction dropped before it is completed rolls back, so the commit has to be
    // marked here.
    w->set_completed();
    std::lock_guard lock(w->user_state()->allocated.mutex);
    if (w->user_state()->allocated.tracker.state() != page_store::AllocatedPageTracker::State::Closed) {
      w->user_state()->allocated.tracker.close();
    }
  }
};

V bytes(Bytes b) { return V(b.begin(), b.end()); }

// Values written through write handles, dropped and reopened within one transaction, reach readers of
// the next commit; a reader opened before it keeps its snapshot.
TEST(WriteTable, DropStagesTheTableAndReopeningContinuesFromIt) {
  Db db;
  auto w = db.write();
  {
    auto table = WriteTable::open(*w, "inline-data-0", hash_bytes());
    ASSERT_TRUE(table) << table.error().message();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(table->tree().insert(hash(i), V(20, static_cast<std::uint8_t>(i))));
  }
  EXPECT_TRUE(w->with_user_tables([](TableTree& cat) { return cat.has_pending_update("inline-data-0"); }));
  {
    auto again = WriteTable::open(*w, "inline-data-0", hash_bytes());
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->tree().root());
    // The count comes from the staged root, as nothing has been committed yet.
    EXPECT_EQ(again->tree().root()->length, 100U);
    EXPECT_EQ(bytes((*again->tree().get(hash(42)).value()).value()), V(20, 42));
    for (int i = 100; i < 150; ++i) ASSERT_TRUE(again->tree().insert(hash(i), V{1}));
    ASSERT_TRUE(again->tree().remove(hash(0)).value());
  }
  // Opened after the writes but before the commit, so it must not see the table at all.
  auto before = begin_read_transaction(db.pages, db.tracker);
  ASSERT_TRUE(before);
  db.commit(std::move(w));

  auto r = begin_read_transaction(db.pages, db.tracker);
  ASSERT_TRUE(r);
  auto table = ReadTable::open(*r, "inline-data-0", hash_bytes());
  ASSERT_TRUE(table) << table.error().message();
  // 100 first inserts, plus 50 through the reopened handle, less the removed hash(0).
  EXPECT_EQ(table->length(), 149U);
  EXPECT_FALSE(table->tree().get(hash(0)).value());
  EXPECT_EQ(bytes((*table->tree().get(hash(99)).value()).value()), V(20, 99));
  auto it = table->tree().iter();
  ASSERT_TRUE(it);
  int count = 0;
  // Stops at the end or on an error, so a failed read shows up as a count below 149.
  for (auto e = it->next_entry(); e && *e; e = it->next_entry()) ++count;
  EXPECT_EQ(count, 149);
  EXPECT_EQ(ReadTable::open(*before, "inline-data-0", hash_bytes()).error().message(),
            "Table 'inline-data-0' does not exist");
}

TEST(WriteTable, ASecondOpenIsRefusedUntilTheFirstIsDropped) {
  Db db;
  auto w = db.write();
  {
    auto first = WriteTable::open(*w, "blobs", hash_bytes());
    ASSERT_TRUE(first);
    auto second = WriteTable::open(*w, "blobs", hash_bytes());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), TableErrorKind::TableAlreadyOpen);
    const std::string prefix = "Table 'blobs' already opened at: ";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(second.error().message().rfind(prefix, 0), 0U) << second.error().message();
    EXPECT_NE(second.error().message().find("write_table_test.cpp:"), std::string::npos);
    EXPECT_TRUE(WriteTable::open(*w, "other", hash_bytes()));  // other names stay free
  }
  // The temporary handle dies at the end of this statement, so none is open when the transaction
  // aborts.
  EXPECT_TRUE(WriteTable::open(*w, "blobs", hash_bytes()));
  ASSERT_TRUE(w->abort());
}

// A table opened and dropped untouched stages its committed root, and the flush leaves the catalogue
// exactly as committed.
TEST(WriteTable, AnUntouchedTableLeavesTheCatalogueAsItWas) {
  Db db;
  {
    auto w = db.write();
    {
      auto table = WriteTable::open(*w, "t", hash_bytes());
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(table->tree().insert(hash(i), V(30, 1)));
    }
    db.commit(std::move(w));
  }
  const auto committed = db.pages->get_data_root();
  auto w = db.write();
  { ASSERT_TRUE(WriteTable::open(*w, "t", hash_bytes())); }
  w->with_user_tables([&](TableTree& cat) {
    ASSERT_TRUE(cat.has_pending_update("t"));
    ASSERT_TRUE(cat.flush_pending_updates());
    // Equal roots mean the flush did not replace the catalogue's root page, even though an update
    // was pending.
    EXPECT_EQ(cat.root(), committed);
  });
  ASSERT_TRUE(w->abort());
}

// Opening for reading: a table that has no root reads no page; stored types and widths must match.
TEST(ReadTable, RootlessAndMismatchedTables) {
  Db db;
  {
    auto w = db.write();
    { ASSERT_TRUE(WriteTable::open(*w, "empty", hash_bytes())); }
    db.commit(std::move(w));
  }
  auto r = begin_read_transaction(db.pages, db.tracker);
  ASSERT_TRUE(r);
  // With the cache emptied, a page access would have to go to the file and raise the read count.
  db.pages->storage().invalidate_cache_all();
  const std::uint64_t reads = db.file->read_count();
  {
    auto empty = ReadTable::open(*r, "empty", hash_bytes());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length(), 0U);
    EXPECT_FALSE(empty->tree().get(hash(1)).value());
    auto it = empty->tree().iter();
    ASSERT_TRUE(it);
    EXPECT_FALSE(it->next_entry().value());
  }
  // The catalogue's root came with the transaction, and the table has no page to read.
  EXPECT_EQ(db.file->read_count(), reads);

  // Each variant differs from the stored definition in one field, so the error kind can be tied to
  // that field.
  TableDefinition other_value = hash_bytes();
  other_value.value_type = StoredTypeName::make("EntryState");
  TableDefinition other_width = hash_bytes();
  other_width.fixed_key_width = 16;
  TableDefinition multimap = hash_bytes();
  multimap.kind = TableKind::Multimap;
  struct Case {
    const TableDefinition* requested;
    TableErrorKind kind;
    std::string message;
  };
  // The message names the stored types, not the requested ones. An empty message means that only
  // the kind is compared.
  const Case cases[] = {
      {&other_value, TableErrorKind::TableTypeMismatch, "empty is of type Table<corvane_blobs::Hash, &[u8]>"},
      {&other_width, TableErrorKind::TypeDefinitionChanged, ""},
      {&multimap, TableErrorKind::TableIsNotMultimap, ""},
  };
  for (const Case& c : cases) {
    auto opened = ReadTable::open(*r, "empty", *c.requested);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), c.kind) << opened.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(opened.error().message(), c.message);
    }
    // Reading and writing must refuse alike. Each round ends its write transaction, because a
    // second one would wait for it.
    auto w = db.write();
    auto writing = WriteTable::open(*w, "empty", *c.requested);
    ASSERT_FALSE(writing);
    EXPECT_EQ(writing.error().kind(), c.kind);
    ASSERT_TRUE(w->abort());
  }
}

}  // namespace
}  // namespace mosk::tree_store
