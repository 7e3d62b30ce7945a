// Committing a write transaction: durability, refusals and the two-stage reuse of freed pages.
#include "mosk/tree_store/write_transaction.h"

#include <gtest/gtest.h>

#include "mosk/tree_store/read_transaction.h"
#include "mosk/tree_store/system_table.h"
#include "support/mosk/fault_injecting_backend.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"
#include "support/mosk/table_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::AllocatedPageTracker;
using page_store::PageHint;
using page_store::PageManager;
using page_store::PageNumber;
using page_store::TreeRoot;
using V = std::vector<std::uint8_t>;

constexpr TreeSpec kCommitSpec{std::nullopt, std::nullopt, bytewise_order};

support::mosk::NewFileOptions commit_file() {
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  o.usable_bytes = 512 * 512;
  return o;
}

V commit_key(int i) { return support::mosk::numbered_key(i); }

struct CommitDb {
  explicit CommitDb(std::unique_ptr<StorageBackend> backend = nullptr, support::mosk::NewFileOptions options = commit_file())
      : pages(support::mosk::new_page_manager(
            backend ? std::move(backend) : std::make_unique<support::mosk::MemoryBackend>(file), options)) {}
  std::shared_ptr<support::mosk::MemoryFile> file = std::make_shared<support::mosk::MemoryFile>();
  std::shared_ptr<PageManager> pages;
  // As an open does: the last committed id + 1.
  std::shared_ptr<TransactionTracker> tracker = std::make_shared<TransactionTracker>(TransactionId{1});

  std::unique_ptr<WriteTransaction> begin() {
    auto txn = begin_write_transaction(pages, tracker);
    KESTRUNE_ASSERT(txn.has_value(), "begin");
    return std::move(*txn);
  }
  ReadTransaction read() {
    auto r = begin_read_transaction(pages, tracker);
    KESTRUNE_ASSERT(r.has_value(), "begin read");
    return std::move(*r);
  }
};

// Writes keys [from, from + count) with values of `fill` into table `name` and stages its root.
void write_commit_entries(WriteTransaction& txn, const std::string& name, int from, int count, std::uint8_t fill) {
  txn.mark_dirty();
  txn.with_user_tables([&](TableTree& cat) {
    auto def = cat.get_or_create_table(name, support::mosk::fresh_table());
    KESTRUNE_ASSERT(def.has_value(), "table opens");
    auto staged = cat.staged_update(name);
    BtreeMut table(staged ? staged->first : def->root, kCommitSpec, txn.page_manager(), txn.user_state());
    for (int i = from; i < from + count; ++i) KESTRUNE_ASSERT(table.insert(commit_key(i), V(40, fill)).has_value(), "insert");
    cat.stage_update(name, table.root(), table.root() ? table.root()->length : 0);
  });
}

// The value of `k` in table `name` as the read transaction sees it.
std::optional<V> read_value(const ReadTransaction& r, const std::string& name, const V& k) {
  auto def = r.get_table(name, TableKind::Table);
  KESTRUNE_ASSERT(def.has_value(), "lookup");
  if (!*def) return std::nullopt;
  auto tree = Btree::make((**def).root, PageHint::Clean, r.guard(), *r.page_manager(), kCommitSpec);
  KESTRUNE_ASSERT(tree.has_value(), "tree");
  auto v = tree->get(k);
  KESTRUNE_ASSERT(v.has_value(), "get");
  if (!*v) return std::nullopt;
  return V((*v)->value().begin(), (*v)->value().end());
}

// The entries of page-list table `name` in the latest commit's system catalogue.
std::vector<std::pair<TransactionIdWithPagination, std::vector<PageNumber>>> committed_lists(PageManager& pages,
                                                                                            const std::string& name) {
  std::vector<std::pair<TransactionIdWithPagination, std::vector<PageNumber>>> out;
  auto cat = Btree::make(pages.get_system_root(), PageHint::None, TransactionGuard::fake(), pages, kCatalogueSpec);
  KESTRUNE_ASSERT(cat.has_value(), "catalogue");
  auto stored = cat->get(Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  KESTRUNE_ASSERT(stored.has_value(), "lookup");
  if (!*stored) return out;
  auto def = TableDefinition::decode((*stored)->value());
  KESTRUNE_ASSERT(def.has_value(), "definition");
  if (!def->root) return out;
  auto it = RangeIter::make(pages, def->root->page_number, kPageListSpec, PageHint::None, Bound::unbounded(),
                            Bound::unbounded());
  KESTRUNE_ASSERT(it.has_value(), "iterate");
  for (;;) {
    auto e = it->next_entry();
    KESTRUNE_ASSERT(e.has_value(), "entry");
    if (!*e) return out;
    out.emplace_back(*TransactionIdWithPagination::from_bytes((*e)->key()), *decode_page_list((*e)->value()));
  }
}

bool is_free(PageManager& pages, const PageNumber& p) {
  const auto allocators = pages.allocators();
  const auto& a = allocators.region_allocators.at(p.region);
  for (std::uint8_t k = p.page_order; k <= a.max_order(); ++k) {
    if (a.is_free_block(p.page_index << p.page_order, k)) return true;
  }
  return false;
}

// Pages (in base-page units) that the allocators hold as allocated.
std::uint64_t allocated_page_count(PageManager& pages) {
  std::uint64_t n = 0;
  const auto allocators = pages.allocators();
  for (const auto& a : allocators.region_allocators) {
    for (std::uint32_t i = 0; i < a.len(); ++i) {
      bool free = false;
      for (std::uint8_t k = 0; k <= a.max_order() && !free; ++k) free = a.is_free_block(i, k);
      n += free ? 0 : 1;
    }
  }
  return n;
}

// Pages the latest commit accounts for: every page of both catalogues and their tables, and every page
// listed as unreachable. With no transaction open, exactly these are allocated: none leaked, none lost.
std::uint64_t accounted_page_count(PageManager& pages) {
  std::uint64_t n = 0;
  auto count_tree = [&](const PageNumber& root, const TreeSpec& spec) {
    std::vector<PageNumber> out;
    KESTRUNE_ASSERT(collect_tree_pages(pages, root, spec, out).has_value(), "walk");
    for (const auto& p : out) n += std::uint64_t{1} << p.page_order;
  };
  for (const auto& root : {pages.get_data_root(), pages.get_system_root()}) {
    if (!root) continue;
    count_tree(root->page_number, kCatalogueSpec);
    auto it = RangeIter::make(pages, root->page_number, kCatalogueSpec, PageHint::None, Bound::unbounded(),
                              Bound::unbounded());
    KESTRUNE_ASSERT(it.has_value(), "catalogue");
    for (;;) {
      auto e = it->next_entry();
      KESTRUNE_ASSERT(e.has_value(), "entry");
      if (!*e) break;
      auto def = TableDefinition::decode((*e)->value());
      KESTRUNE_ASSERT(def.has_value(), "definition");
      if (def->root) count_tree(def->root->page_number, TreeSpec{def->fixed_key_width, def->fixed_value_width, bytewise_order});
    }
  }
  for (const auto* name : {&kDataPagesUnreachable, &kSystemPagesUnreachable}) {
    for (const auto& [k, list] : committed_lists(pages, *name)) {
      for (const auto& p : list) n += std::uint64_t{1} << p.page_order;
    }
  }
  return n;
}

// A page manager over a copy of `file` as it is now, the way a reopen finds it.
std::shared_ptr<PageManager> reopen(const support::mosk::MemoryFile& file) {
  auto copy = std::make_shared<support::mosk::MemoryFile>();
  copy->bytes = file.snapshot();
  std::array<std::uint8_t, page_store::kDbHeaderSize> head{};
  std::copy_n(copy->bytes.begin(), head.size(), head.begin());
  auto decoded = page_store::decode_file_header(head);
  KESTRUNE_ASSERT(decoded.has_value(), "header decodes");
  return std::make_shared<PageManager>(std::make_unique<support::mosk::MemoryBackend>(copy), decoded->first,
                                       std::uint64_t{1} << 20, false);
}

TEST(Commit, CommittedDataIsSeenByNewReadersAndSurvivesAReopen) {
  for (const bool two_phase : {false, true}) {
    SCOPED_TRACE(two_phase ? "two-phase" : "one-phase");
    CommitDb db;
    const auto syncs_before = db.file->syncs;
    {
      auto txn = db.begin();
      txn->set_two_phase_commit(two_phase);
      write_commit_entries(*txn, "t", 0, 300, 7);
      const auto before = db.read();  // begun before the commit: keeps the empty state
      ASSERT_TRUE(txn->commit());
      EXPECT_TRUE(txn->completed());
      EXPECT_EQ(read_value(before, "t", commit_key(5)), std::nullopt);
      EXPECT_EQ(read_value(db.read(), "t", commit_key(5)), V(40, 7));
    }
    EXPECT_FALSE(db.tracker->live_write_transaction());
    // Durable: one sync for one-phase, one more when the slot is synced before it becomes primary.
    EXPECT_EQ(db.file->syncs - syncs_before, two_phase ? 2U : 1U);
    EXPECT_EQ(db.pages->header().two_phase_commit, two_phase);
    EXPECT_EQ(*db.pages->last_committed_transaction_id(), TransactionId{2});

    // A transaction that changes nothing still commits its id with the same roots.
    const auto user_root = db.pages->get_data_root();
    auto empty = db.begin();
    ASSERT_TRUE(commit_write_transaction(std::move(empty)));
    EXPECT_EQ(*db.pages->last_committed_transaction_id(), TransactionId{3});
    EXPECT_EQ(db.pages->get_data_root(), user_root);

    auto verified = verify_primary_checksums(*db.pages);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(*verified);
    auto reopened = reopen(*db.file);
    EXPECT_EQ(reopened->get_data_root(), user_root);
    verified = verify_primary_checksums(*reopened);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(*verified);
    auto tracker = std::make_shared<TransactionTracker>(TransactionId{4});
    auto r = begin_read_transaction(reopened, tracker);
    ASSERT_TRUE(r);
    for (int i : {0, 150, 299}) EXPECT_EQ(read_value(*r, "t", commit_key(i)), V(40, 7));
  }
}

TEST(Commit, AFailedTransactionIsRefusedAndRolledBack) {
  CommitDb db;
  {
    auto txn = db.begin();
    write_commit_entries(*txn, "t", 0, 100, 1);
    ASSERT_TRUE(txn->commit());
  }
  const auto allocators = db.pages->allocators();
  const auto root = db.pages->get_data_root();
  {
    auto txn = db.begin();
    write_commit_entries(*txn, "t", 100, 100, 2);
    txn->user_state()->failed.store(true);  // as a tree change that stopped half-way leaves it
    auto refused = txn->commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageErrorKind::Corrupted);
    EXPECT_TRUE(txn->completed());
  }
  EXPECT_EQ(db.pages->get_data_root(), root);
  EXPECT_EQ(db.pages->allocators(), allocators);
  // Nothing is poisoned: the next transaction commits.
  auto next = db.begin();
  write_commit_entries(*next, "t", 100, 1, 3);
  ASSERT_TRUE(next->commit());
  EXPECT_EQ(read_value(db.read(), "t", commit_key(100)), V(40, 3));
}

TEST(Commit, FreedPagesReturnOnlyWhenNoReaderNeedsThem) {
  CommitDb db;
  {
    auto txn = db.begin();
    write_commit_entries(*txn, "t", 0, 200, 1);
    ASSERT_TRUE(txn->commit());  // id 2
  }
  std::vector<PageNumber> old_pages;
  {
    auto def = db.read().get_table("t", TableKind::Table);
    ASSERT_TRUE(def && *def && (**def).root);
    ASSERT_TRUE(collect_tree_pages(*db.pages, (**def).root->page_number, kCommitSpec, old_pages));
  }
  auto reader = std::make_optional(db.read());  // pins transaction 2
  {
    auto txn = db.begin();
    write_commit_entries(*txn, "t", 0, 200, 9);  // rewrites every leaf: the old pages are freed by transaction 3
    ASSERT_TRUE(txn->commit());
  }
  auto listed = committed_lists(*db.pages, kDataPagesUnreachable);
  ASSERT_FALSE(listed.empty());
  for (const auto& [k, pages] : listed) EXPECT_EQ(k.transaction_id, 3U);
  for (const auto& p : old_pages) EXPECT_FALSE(is_free(*db.pages, p)) << p.to_string();
  EXPECT_EQ(allocated_page_count(*db.pages), accounted_page_count(*db.pages));

  // The reader on 2 holds transaction 3's pages back through any number of commits.
  for (int i = 0; i < 2; ++i) {
    auto txn = db.begin();
    ASSERT_TRUE(txn->commit());
    EXPECT_FALSE(committed_lists(*db.pages, kDataPagesUnreachable).empty());
    for (const auto& p : old_pages) EXPECT_FALSE(is_free(*db.pages, p)) << p.to_string();
  }
  EXPECT_EQ(read_value(*reader, "t", commit_key(10)), V(40, 1));

  // Once it ends, the next commit releases them.
  reader.reset();
  {
    auto txn = db.begin();
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_TRUE(committed_lists(*db.pages, kDataPagesUnreachable).empty());
  EXPECT_EQ(allocated_page_count(*db.pages), accounted_page_count(*db.pages));
  // Without a savepoint no allocation record survives a commit.
  EXPECT_TRUE(committed_lists(*db.pages, kDataPagesAllocated).empty());

  // A reader on R holds back what later transactions freed, not what R itself freed.
  std::uint64_t r = 0;
  {
    auto txn = db.begin();
    write_commit_entries(*txn, "t", 0, 200, 4);
    r = txn->transaction_id().value;
    ASSERT_TRUE(txn->commit());
  }
  ASSERT_FALSE(committed_lists(*db.pages, kDataPagesUnreachable).empty());
  auto reader_on_r = db.read();
  std::uint64_t later = 0;
  {
    auto txn = db.begin();
    write_commit_entries(*txn, "t", 0, 200, 5);
    later = txn->transaction_id().value;
    ASSERT_TRUE(txn->commit());
  }
  listed = committed_lists(*db.pages, kDataPagesUnreachable);
  ASSERT_FALSE(listed.empty());
  for (const auto& [k, pages] : listed) EXPECT_EQ(k.transaction_id, later) << "R = " << r;
  EXPECT_EQ(read_value(reader_on_r, "t", commit_key(10)), V(40, 4));
  EXPECT_EQ(allocated_page_count(*db.pages), accounted_page_count(*db.pages));
  auto verified = verify_primary_checksums(*db.pages);
  ASSERT_TRUE(verified && *verified);
}

TEST(Commit, FreedPagesAreListedInChunksUnderTheTransaction) {
  CommitDb db;
  std::vector<PageNumber> committed;
  {
    auto txn = db.begin();
    AllocatedPageTracker ignoring = AllocatedPageTracker::ignoring();
    for (int i = 0; i < 401; ++i) committed.push_back(db.pages->allocate(1, ignoring)->page_number());
    ASSERT_TRUE(txn->commit());
  }
  auto reader = db.read();  // keeps the freed pages listed after the commit
  auto txn = db.begin();
  const TransactionId id = txn->transaction_id();
  {
    std::lock_guard lock(txn->user_state()->freed_mutex);
    txn->user_state()->freed_pages = committed;
  }
  ASSERT_TRUE(txn->commit());
  const auto listed = committed_lists(*db.pages, kDataPagesUnreachable);
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].first, (TransactionIdWithPagination{id.value, 0}));
  EXPECT_EQ(listed[0].second, std::vector<PageNumber>(committed.begin() + 1, committed.end()));
  EXPECT_EQ(listed[1].first, (TransactionIdWithPagination{id.value, 1}));
  EXPECT_EQ(listed[1].second, std::vector<PageNumber>{committed[0]});
}

TEST(Commit, QuickRepairSavesTheAllocatorsOfTheFileItLeaves) {
  for (const auto policy : {page_store::ShrinkPolicy::Never, page_store::ShrinkPolicy::Maximum}) {
    SCOPED_TRACE(policy == page_store::ShrinkPolicy::Never ? "no shrink" : "maximum shrink");
    CommitDb db;
    {
      auto txn = db.begin();
      write_commit_entries(*txn, "t", 0, 400, 1);
      ASSERT_TRUE(txn->commit());
    }
    {
      auto txn = db.begin();
      write_commit_entries(*txn, "t", 0, 400, 2);  // frees the first version's pages
      txn->set_quick_repair(true);
      txn->set_shrink_policy(policy);
      ASSERT_TRUE(txn->commit());
    }
    EXPECT_TRUE(db.pages->header().two_phase_commit);
    EXPECT_EQ(db.file->bytes.size(), db.pages->layout().len());
    auto saved = SavedAllocatorState::open(*db.pages, db.pages->get_system_root());
    ASSERT_TRUE(saved && *saved);
    auto valid = db.pages->is_valid_allocator_state(**saved);
    ASSERT_TRUE(valid);
    EXPECT_TRUE(*valid);
    // What a reopen loads is exactly the state in memory now.
    const auto live = db.pages->allocators();
    ASSERT_TRUE(db.pages->load_allocator_state(**saved));
    EXPECT_EQ(db.pages->allocators(), live);
    auto verified = verify_primary_checksums(*db.pages);
    ASSERT_TRUE(verified && *verified);
    // The saved state counts the state table's own pages; nothing is freed after it was taken.
    EXPECT_EQ(allocated_page_count(*db.pages), accounted_page_count(*db.pages));

    // The next ordinary commit drops the saved state; its pages and the listed ones are released.
    {
      auto txn = db.begin();
      write_commit_entries(*txn, "t", 0, 1, 3);
      ASSERT_TRUE(txn->commit());
    }
    auto gone = SavedAllocatorState::open(*db.pages, db.pages->get_system_root());
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    EXPECT_TRUE(committed_lists(*db.pages, kSystemPagesUnreachable).empty());
    EXPECT_EQ(allocated_page_count(*db.pages), accounted_page_count(*db.pages));
    EXPECT_EQ(read_value(db.read(), "t", commit_key(399)), V(40, 2));
  }
}

TEST(Commit, QuickRepairHoldsWhateverItsOwnSavingAllocates) {
  // Small regions, so that the file grows region by region while the saved state is being written
  // (the save then starts over for the grown layout) at some of these sizes.
  support::mosk::NewFileOptions o = commit_file();
  o.region_pages = 16;
  o.usable_bytes = 512 * 16;
  CommitDb db(nullptr, o);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    auto txn = db.begin();
    write_commit_entries(*txn, "t", round * 7, 7, static_cast<std::uint8_t>(round));
    txn->set_quick_repair(true);
    txn->set_shrink_policy(round % 2 ? page_store::ShrinkPolicy::Maximum : page_store::ShrinkPolicy::Default);
    ASSERT_TRUE(txn->commit());
    txn.reset();
    auto saved = SavedAllocatorState::open(*db.pages, db.pages->get_system_root());
    ASSERT_TRUE(saved && *saved);
    ASSERT_EQ(db.pages->is_valid_allocator_state(**saved), true);
    const auto live = db.pages->allocators();
    ASSERT_TRUE(db.pages->load_allocator_state(**saved));
    EXPECT_EQ(db.pages->allocators(), live);
    EXPECT_EQ(allocated_page_count(*db.pages), accounted_page_count(*db.pages));
  }
  EXPECT_GT(db.pages->layout().num_regions(), 3U);
  auto verified = verify_primary_checksums(*db.pages);
  ASSERT_TRUE(verified && *verified);
}

TEST(Commit, AFailedCommitLeavesThePreviousStateAndStopsLaterCommits) {
  auto fault = std::make_shared<support::mosk::FaultState>();
  CommitDb db(std::make_unique<support::mosk::FaultInjectingBackend>(fault));
  {
    auto txn = db.begin();
    write_commit_entries(*txn, "t", 0, 50, 1);
    ASSERT_TRUE(txn->commit());
  }
  const auto root = db.pages->get_data_root();
  {
    auto txn = db.begin();
    write_commit_entries(*txn, "t", 0, 50, 2);
    fault->fail_at(0);  // the flush of the commit
    auto failed = txn->commit();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StorageErrorKind::Io);
  }
  EXPECT_TRUE(db.pages->needs_recovery());
  EXPECT_EQ(db.pages->get_data_root(), root);
  EXPECT_EQ(read_value(db.read(), "t", commit_key(3)), V(40, 1));
  auto refused = begin_write_transaction(db.pages, db.tracker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::PreviousIo);
}

TEST(Commit, ACommitWhileRecoveryIsNeededIsRefused) {
  CommitDb db;
  auto txn = db.begin();
  write_commit_entries(*txn, "t", 0, 10, 1);
  db.pages->set_needs_recovery();  // as a failed growth leaves it, with the file itself still sound
  auto refused = txn->commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::PreviousIo);
  EXPECT_FALSE(db.pages->get_data_root());
}

}  // namespace
}  // namespace mosk::tree_store
