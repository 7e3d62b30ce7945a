/*
 * Exercises the system tables that record page lists per transaction, on a real page manager over
 * an in-memory file. The tests that need a database begin a write transaction, open a page-list
 * table inside with_system_tables and store lists through its tree. A table's root passes from its
 * handle to the catalogue as a staged update; the repair test then flushes, finalizes and commits
 * it before the lists are read again. A failed ASSERT inside these lambdas leaves just the lambda,
 * so the statements after with_system_tables still run.
 */
#include "mosk/tree_store/system_table.h"

#include <gtest/gtest.h>

#include "mosk/tree_store/range_iter.h"
#include "mosk/tree_store/write_transaction.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::AllocatedPageTracker;
using page_store::AllocatorStateKey;
using page_store::PageManager;
using page_store::PageNumber;
using page_store::TreeRoot;
using V = std::vector<std::uint8_t>;

// Room for 512 pages of 512 bytes. The tests lean on this size: order-0 index 300 lies inside the
// file but far from the first pages a small tree takes, while index 100000 lies outside it.
std::shared_ptr<PageManager> system_pages() {
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  o.usable_bytes = 512 * 512;
  return support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), o);
}

// Transactions from begin() share these pages and this tracker, so a test can inspect the
// allocators through `pages` while its transaction is open.
struct SystemDb {
  std::shared_ptr<PageManager> pages = system_pages();
  std::shared_ptr<TransactionTracker> tracker = std::make_shared<TransactionTracker>(TransactionId{1});
  std::unique_ptr<WriteTransaction> begin() {
    auto txn = begin_write_transaction(pages, tracker);
    KESTRUNE_ASSERT(txn.has_value(), "begin");
    return std::move(*txn);
  }
};

// The entries of a page-list tree: key and listed pages.
std::vector<std::pair<TransactionIdWithPagination, std::vector<PageNumber>>> entries_of(PageManager& pages,
                                                                                       const std::optional<TreeRoot>& root) {
  std::vector<std::pair<TransactionIdWithPagination, std::vector<PageNumber>>> out;
  if (!root) return out;
  // Both ends are unbounded, so the lists come back in key order, by transaction and then by list
  // number, whatever order they were stored in.
  auto it = RangeIter::make(pages, root->page_number, kPageListSpec, page_store::PageHint::None, Bound::unbounded(),
                            Bound::unbounded());
  KESTRUNE_ASSERT(it.has_value(), "iterate");
  for (;;) {
    auto e = it->next_entry();
    KESTRUNE_ASSERT(e.has_value(), "entry");
    // An empty optional is the normal end of the walk; a failed read is a separate outcome,
    // already caught by the assert above.
    if (!*e) return out;
    auto listed = decode_page_list((*e)->value());
    KESTRUNE_ASSERT(listed.has_value(), "list");
    out.emplace_back(*TransactionIdWithPagination::from_bytes((*e)->key()), *listed);
  }
}

// Indexes ascend from 0 in region 0 at order 0, so a stored list's content shows which part of the
// input it was cut from.
std::vector<PageNumber> numbered_pages(std::uint32_t n) {
  std::vector<PageNumber> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(PageNumber{0, i, 0});
  return out;
}

TEST(SystemTable, KeysAndPageListsKeepTheirStoredForm) {
  // Keys order by transaction, then by list, as unsigned numbers (not by their little-endian bytes).
  struct Order {
    TransactionIdWithPagination a, b;
    std::strong_ordering want;
  };
  // 256 is stored as 00 01 and 1 as 01 00, so a comparison of raw bytes would put 256 first; the
  // second case tells the two orders apart.
  for (const Order& c : {Order{{4, 9}, {5, 0}, std::strong_ordering::less},
                         Order{{256, 0}, {1, 0}, std::strong_ordering::greater},
                         Order{{7, 1}, {7, 1}, std::strong_ordering::equal}, Order{{7, 300}, {7, 2}, std::strong_ordering::greater}}) {
    EXPECT_EQ(*transaction_id_with_pagination_order(c.a.to_bytes(), c.b.to_bytes()), c.want);
  }
  // Two little-endian numbers of eight bytes: the transaction's lowest byte, 0x08, comes first and
  // the list number starts at byte 8. That makes 16 bytes, so 15 are refused.
  const auto key = TransactionIdWithPagination{0x0102030405060708, 2}.to_bytes();
  EXPECT_EQ(key[0], 0x08);
  EXPECT_EQ(key[8], 2);
  EXPECT_FALSE(TransactionIdWithPagination::from_bytes(Bytes(key.data(), 15)));

  const std::vector<PageNumber> list = {PageNumber{1, 2, 0}, PageNumber{0, 7, 3}};
  // The encoded size follows from the capacity, not from how many pages are listed: 2 + 8 * 200 =
  // 1602 bytes for a list of two, and 2 + 8 * 400 = 3202 for an empty one. The count in front says
  // how many slots are in use.
  const V encoded = encode_page_list(list, kSystemPagesPerList);
  EXPECT_EQ(encoded.size(), 1602U);
  EXPECT_EQ(encode_page_list({}, kDataPagesPerList).size(), 3202U);
  EXPECT_EQ(encoded[0], 2);
  EXPECT_EQ(*decode_page_list(encoded), list);
  // Only 2 + 8 * count bytes are read; a value too short for its count is damage, not a stop.
  EXPECT_EQ(*decode_page_list(Bytes(encoded.data(), 18)), list);
  // Lengths 0 and 1 cannot hold the two-byte count, and 17 is one byte short of the 2 + 8 * 2 = 18
  // that two pages need.
  for (std::size_t len : {0, 1, 17}) {
    auto bad = decode_page_list(Bytes(encoded.data(), len));
    ASSERT_FALSE(bad) << len;
    EXPECT_EQ(bad.error().kind(), StorageErrorKind::Corrupted);
  }
}

TEST(SystemTable, OpeningCreatesStagesAndRefusesAForeignShape) {
  SystemDb db;
  auto txn = db.begin();
  txn->with_system_tables([&](TableTree& cat) {
    {
      // The block ends the handle before the catalogue is asked what was staged. The blocks below
      // do the same, so that the second handle finds the first one's root.
      auto t = open_page_list_system_table(cat, kDataPagesUnreachable);
      ASSERT_TRUE(t);
      EXPECT_FALSE(t->tree().root());
    }
    // A fresh table stages no root.
    auto staged = cat.staged_update(kDataPagesUnreachable);
    ASSERT_TRUE(staged);
    EXPECT_FALSE(staged->first);
    EXPECT_EQ(staged->second, 0U);
    // The definition is already in the catalogue here, although nothing has been flushed; just the
    // root and length wait as a staged update.
    auto def = cat.get_table(kDataPagesUnreachable, TableKind::Table);
    ASSERT_TRUE(def && *def);
    EXPECT_EQ(**def, page_list_table_definition());
    EXPECT_EQ((**def).key_type.name, "mosk::TransactionIdWithPagination");
    EXPECT_EQ((**def).key_type.to_bytes()[0], 1);

    // A second handle continues from the first one's staged root.
    std::optional<TreeRoot> root;
    {
      auto t = open_page_list_system_table(cat, kDataPagesUnreachable);
      ASSERT_TRUE(t);
      auto pages = numbered_pages(3);
      std::uint64_t p = 0;
      ASSERT_TRUE(store_page_list(t->tree(), TransactionId{9}, pages, kDataPagesPerList, p));
      root = t->tree().root();
    }
    {
      auto t = open_page_list_system_table(cat, kDataPagesUnreachable);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->tree().root(), root);
    }
    // The staged length counts entries, not pages: the three pages went into one list.
    EXPECT_EQ(cat.staged_update(kDataPagesUnreachable)->second, 1U);

    // Another shape under a system table's name is damage.
    TableDefinition foreign = page_list_table_definition();
    // A different value type alone is enough for a refusal. put_definition stores the record
    // without the shape check that opening makes.
    foreign.value_type = StoredTypeName{"something::Else", 0};
    ASSERT_TRUE(cat.put_definition(kSystemPagesUnreachable, foreign));
    auto refused = open_page_list_system_table(cat, kSystemPagesUnreachable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageErrorKind::Corrupted);
    // Searching backwards from position 0 can match at the start only, so this pins the prefix and
    // leaves the rest of the detail open.
    EXPECT_EQ(refused.error().detail().rfind("Internal error. System table is corrupted: ", 0), 0U)
        << refused.error().detail();
  });
  ASSERT_TRUE(txn->abort());
}

TEST(SystemTable, ListsAreFilledFromTheEndInChunks) {
  SystemDb db;
  auto txn = db.begin();
  txn->with_system_tables([&](TableTree& cat) {
    auto t = open_page_list_system_table(cat, kDataPagesUnreachable);
    ASSERT_TRUE(t);
    // The page count doubles as the transaction id. The lists are stored for 401, 0 and 400 but
    // read back in key order, so 400 comes first; storing 0 pages adds no entry.
    for (std::uint32_t n : {401U, 0U, 400U}) {
      auto pages = numbered_pages(n);
      // `p` is the number of the next list and moves on as lists are written, while `pages` is
      // drained; both start afresh for each transaction.
      std::uint64_t p = 0;
      ASSERT_TRUE(store_page_list(t->tree(), TransactionId{n}, pages, kDataPagesPerList, p));
      EXPECT_TRUE(pages.empty());
      // Rounds up to whole lists: 401 gives 800 / 400 = 2, 0 gives 399 / 400 = 0 and 400 gives 799
      // / 400 = 1.
      EXPECT_EQ(p, (n + 399) / 400);
    }
    auto all = entries_of(*db.pages, t->tree().root());
    ASSERT_EQ(all.size(), 3U);
    const auto pages401 = numbered_pages(401);
    EXPECT_EQ(all[0].first, (TransactionIdWithPagination{400, 0}));
    EXPECT_EQ(all[1].first, (TransactionIdWithPagination{401, 0}));
    // List 0 takes the last 400 pages, indexes 1 to 400 in their original order, and list 1 is
    // left with index 0.
    EXPECT_EQ(all[1].second, std::vector<PageNumber>(pages401.begin() + 1, pages401.end()));
    EXPECT_EQ(all[2].first, (TransactionIdWithPagination{401, 1}));
    EXPECT_EQ(all[2].second, std::vector<PageNumber>{pages401[0]});
  });
  ASSERT_TRUE(txn->abort());
}

// A list that names a free page (a damaged list, or a damaged tree that freed a page twice) is
// refused instead of handing the page to the allocator a second time.
TEST(SystemTable, ReleasingAListedPageThatIsFreeIsCorrupted) {
  SystemDb db;
  auto txn = db.begin();
  txn->with_system_tables([&](TableTree& cat) {
    auto t = open_page_list_system_table(cat, kDataPagesUnreachable);
    ASSERT_TRUE(t);
    // Were the page allocated, releasing it would be legitimate and the test would prove nothing.
    ASSERT_FALSE(db.pages->is_allocated(PageNumber{0, 300, 0}));
    std::vector<PageNumber> pages{PageNumber{0, 300, 0}};
    std::uint64_t p = 0;
    ASSERT_TRUE(store_page_list(t->tree(), TransactionId{1}, pages, kDataPagesPerList, p));
    // Transaction 1 comes before 2, so the list is due and its page is examined.
    auto released = release_page_lists_before(t->tree(), TransactionId{2});
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().kind(), StorageErrorKind::Corrupted);
    // The refusal also marks the transaction as failed, and aborting it must still succeed.
    EXPECT_TRUE(txn->failed());
  });
  ASSERT_TRUE(txn->abort());
}

TEST(SystemTable, AllocatorStateSavesIntoARealTree) {
  SystemDb db;
  auto txn = db.begin();
  txn->with_system_tables([&](TableTree&) {
    // The tree starts empty on the transaction's system state and is not opened through the
    // catalogue, so nothing is staged for it.
    BtreeMut tree(std::nullopt, kAllocatorStateSpec, *db.pages, txn->system_state());
    AllocatorStateTree table(tree);
    EXPECT_EQ(db.pages->is_valid_allocator_state(table), false);
    ASSERT_TRUE(page_store::store_allocator_state(*db.pages, table, TransactionId{1}, [] { return Result<void, StorageError>(); }));
    // Taken after the store because the tree's own pages come out of the same allocators; loading
    // has to reproduce this state.
    const auto saved = db.pages->allocators();
    // Valid only once the transaction it names has committed.
    EXPECT_EQ(db.pages->is_valid_allocator_state(table), false);
    ASSERT_TRUE(db.pages->commit(std::nullopt, std::nullopt, TransactionId{1}, true, page_store::ShrinkPolicy::Never));
    EXPECT_EQ(db.pages->is_valid_allocator_state(table), true);
    ASSERT_TRUE(db.pages->load_allocator_state(table));
    EXPECT_EQ(db.pages->allocators(), saved);
    // The records keep their reserved length; the id record is the transaction's.
    auto id = table.get(AllocatorStateKey::transaction_id());
    ASSERT_TRUE(id && *id);
    EXPECT_EQ(**id, (V{1, 0, 0, 0, 0, 0, 0, 0}));
  });
  // The commit went straight to the page manager, so the transaction is marked as completed
  // instead of being committed or aborted itself.
  txn->set_completed();
}

TEST(SystemTable, RepairMarksListedPagesAndRefusesDamagedLists) {
  struct Case {
    const char* name;
    std::vector<PageNumber> listed;
    bool ok;
  };
  // A page of order 1 spans two order-0 pages. Index 151 covers 302 and 303, clear of 300; index
  // 150 covers 300 and 301, so naming 301 after it claims the same space twice.
  const Case cases[] = {
      {"pages far from the tree", {PageNumber{0, 300, 0}, PageNumber{0, 151, 1}}, true},
      {"a page listed twice", {PageNumber{0, 300, 0}, PageNumber{0, 300, 0}}, false},
      {"a page outside the file", {PageNumber{0, 100000, 0}}, false},
      {"a page inside a block listed before", {PageNumber{0, 150, 1}, PageNumber{0, 301, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemDb db;
    std::optional<TreeRoot> system_root;
    {
      auto txn = db.begin();
      txn->with_system_tables([&](TableTree& cat) {
        {
          auto t = open_page_list_system_table(cat, kSystemPagesUnreachable);
          ASSERT_TRUE(t);
          // store_page_list empties its input, and `c.listed` is needed again for the final check.
          auto pages = c.listed;
          std::uint64_t p = 0;
          ASSERT_TRUE(store_page_list(t->tree(), TransactionId{5}, pages, kSystemPagesPerList, p));
        }
        // The flush puts the table's root into the catalogue, which changes catalogue pages, so
        // the checksums are finalized after it and the resulting root is the one committed.
        ASSERT_TRUE(cat.flush_pending_updates());
        auto root = cat.finalize_dirty_checksums();
        ASSERT_TRUE(root);
        system_root = *root;
      });
      ASSERT_TRUE(db.pages->commit(std::nullopt, system_root, txn->transaction_id(), false,
                                   page_store::ShrinkPolicy::Never));
      txn->set_completed();
    }
    const auto before = db.pages->allocators();
    // No table of that name: nothing to do.
    ASSERT_TRUE(mark_unreachable_pages_allocated(*db.pages, system_root, kDataPagesUnreachable));
    ASSERT_TRUE(mark_unreachable_pages_allocated(*db.pages, std::nullopt, kSystemPagesUnreachable));
    EXPECT_EQ(db.pages->allocators(), before);
    auto marked = mark_unreachable_pages_allocated(*db.pages, system_root, kSystemPagesUnreachable);
    EXPECT_EQ(marked.has_value(), c.ok) << (marked ? "" : marked.error().message());
    if (!c.ok) {
      EXPECT_EQ(marked.error().kind(), StorageErrorKind::Corrupted);
      continue;
    }
    for (const PageNumber& p : c.listed) {
      // page_index counts blocks of the page's own order, so the shift gives the first order-0
      // page: 151 << 1 = 302. The accepted case lists pages of region 0 alone, hence allocator 0.
      EXPECT_FALSE(db.pages->allocators().region_allocators[0].is_free_block(p.page_index << p.page_order, p.page_order))
          << p.to_string();
    }
  }
}

}  // namespace
}  // namespace mosk::tree_store
