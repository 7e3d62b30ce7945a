/*
 * Tests the catalogue, a tree that maps table names to definitions, together with the table trees
 * it points to. Table roots are staged on the catalogue, written into its records by a flush,
 * covered by finalized checksums and then committed; later blocks reopen the committed root in a
 * new transaction. The catalogue and the table trees of one transaction share a WriteState, where
 * freed and allocated pages are recorded, and the removal tests read their results there. Repair
 * is tried with further page managers over the same memory file.
 */
#include "mosk/tree_store/table_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"
#include "support/mosk/table_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::PageManager;
using page_store::PageNumber;
using page_store::TreeRoot;
using V = std::vector<std::uint8_t>;

// Neither keys nor values have a fixed width. The same spec must be used to write, walk and verify
// a table, since it decides where a page's offsets lie.
constexpr TreeSpec kTableSpec{std::nullopt, std::nullopt, bytewise_order};

std::unique_ptr<PageManager> small_pages() {
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  return support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), o);
}

TableDefinition fresh(TableKind kind, std::uint32_t key_alignment = 1) {
  return support::mosk::fresh_table(kind, key_alignment);
}

V key(int i) { return support::mosk::numbered_key(i); }

// Inserts `count` entries (enough for several levels at `from` 0 on 512-byte pages).
void fill(BtreeMut& tree, int from, int count) {
  // An ASSERT in a helper returns from the helper alone, so after a failed insert the calling test
  // goes on with a shorter tree. Values repeat the low byte of `i`.
  for (int i = from; i < from + count; ++i) ASSERT_TRUE(tree.insert(key(i), V(40, static_cast<std::uint8_t>(i))));
}

// A write transaction's shared state; `close` ends its allocated-page record as a commit would.
struct Txn {
  // Declared before the trees in each test, so it is destroyed after them and the record is closed
  // last.
  std::shared_ptr<WriteState> state = std::make_shared<WriteState>();
  void close() {
    std::lock_guard lock(state->allocated.mutex);
    // Tests call close() after a commit and the destructor calls it again, so a record that is
    // already closed is left as it is. The check and the close happen under one lock.
    if (state->allocated.tracker.state() != page_store::AllocatedPageTracker::State::Closed) state->allocated.tracker.close();
  }
  ~Txn() { close(); }
};

// None of a removed table's pages is still recorded as allocated by the transaction, save one the
// catalogue's rebuilt root reused.
void expect_released(Txn& txn, const std::vector<PageNumber>& table_pages, const TableTree& cat) {
  std::lock_guard lock(txn.state->allocated.mutex);
  for (const auto& p : table_pages) {
    // A page freed at once can be allocated again straight away, and the catalogue may take it for
    // its new root; finding it recorded is then correct.
    if (cat.root() && p == cat.root()->page_number) continue;
    EXPECT_EQ(txn.state->allocated.tracker.pages().count(p), 0U);
  }
}

// Lists a page before the pages below it, the order in which removal is expected to free them. A
// missing root gives an empty list.
std::vector<PageNumber> pages_of(PageManager& pm, const std::optional<TreeRoot>& root) {
  std::vector<PageNumber> out;
  if (root) {
    EXPECT_TRUE(collect_tree_pages(pm, root->page_number, kTableSpec, out));
  }
  return out;
}

TEST(TableTree, LookupChecksKindThenAlignmentAndListsInByteOrder) {
  auto pm = small_pages();
  Txn txn;
  TableTree cat(std::nullopt, *pm, txn.state);
  // An absent name is a successful lookup with nothing in it, not an error. The empty catalogue
  // also lists no tables and passes verification.
  ASSERT_FALSE(cat.get_table("plain", TableKind::Table).value());
  EXPECT_TRUE(list_catalogue_tables(*pm, cat.root(), TableKind::Table).value().empty());
  EXPECT_TRUE(verify_catalogue_checksums(*pm, cat.root()).value());

  const std::vector<std::pair<std::string, TableDefinition>> stored = {
      {"plain", fresh(TableKind::Table)},     {"multi", fresh(TableKind::Multimap)},
      {"skewed", fresh(TableKind::Table, 8)}, {"skewed-multi", fresh(TableKind::Multimap, 8)},
      {"a", fresh(TableKind::Table)},         {"ab", fresh(TableKind::Table)},
      {"B", fresh(TableKind::Table)},
  };
  // An alignment of 8 is accepted when the table is created; it is a later get_table that refuses
  // it.
  for (const auto& [name, def] : stored) EXPECT_EQ(cat.get_or_create_table(name, def).value(), def) << name;
  // An existing table is handed back as stored, not replaced by the fresh definition.
  TableDefinition other = fresh(TableKind::Table);
  // A different width makes it visible which of the two definitions came back.
  other.fixed_key_width = 16;
  EXPECT_EQ(cat.get_or_create_table("plain", other).value(), fresh(TableKind::Table));

  struct Case {
    std::string name;
    TableKind kind;
    std::optional<std::string> error;  // none: found as stored
  };
  // The last case is wrong in both respects, a multimap asked for as a table and an alignment of
  // 8. The message about the kind shows that the kind is checked first.
  const std::vector<Case> cases = {
      {"plain", TableKind::Table, std::nullopt},
      {"plain", TableKind::Multimap, "plain is not a multimap table"},
      {"multi", TableKind::Table, "multi is a multimap table"},
      {"multi", TableKind::Multimap, std::nullopt},
      {"skewed", TableKind::Table,
       "Current definition of Key does not match stored definition (width=None, alignment=8)"},
      {"skewed-multi", TableKind::Table, "skewed-multi is a multimap table"},
  };
  for (const auto& c : cases) {
    auto got = cat.get_table(c.name, c.kind);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), *c.error);
    } else {
      ASSERT_TRUE(got && *got) << c.name;
      EXPECT_EQ((*got)->kind, c.kind);
    }
  }
  // A prefix of "plain" must not match it.
  EXPECT_FALSE(cat.get_table("pla", TableKind::Table).value());
  // 'B' is 0x42 and 'a' is 0x61, so capitals sort first. "skewed" is listed although get_table
  // refuses it, because listing selects by kind alone.
  EXPECT_EQ(list_catalogue_tables(*pm, cat.root(), TableKind::Table).value(),
            (std::vector<std::string>{"B", "a", "ab", "plain", "skewed"}));
  EXPECT_EQ(list_catalogue_tables(*pm, cat.root(), TableKind::Multimap).value(),
            (std::vector<std::string>{"multi", "skewed-multi"}));
  cat.clear_pending_updates();
}

// Staged roots reach the catalogue with finalized checksums; the catalogue and its tables then verify,
// and a damaged table or record checksum is found. After a commit, an unchanged committed root leaves the
// catalogue untouched.
TEST(TableTree, FlushWritesStagedRootsAndVerifies) {
  auto pm = small_pages();
  std::optional<TreeRoot> committed;
  {
    Txn txn;
    TableTree cat(std::nullopt, *pm, txn.state);
    for (const char* name : {"big", "empty", "small"}) ASSERT_TRUE(cat.get_or_create_table(name, fresh(TableKind::Table)));
    BtreeMut big(std::nullopt, kTableSpec, *pm, txn.state);
    BtreeMut small(std::nullopt, kTableSpec, *pm, txn.state);
    fill(big, 0, 300);
    fill(small, 0, 2);
    cat.stage_update("big", std::nullopt, 0);  // replaced by the later stage
    cat.stage_update("big", big.root(), 300);
    cat.stage_update("small", small.root(), 2);
    cat.stage_update("empty", std::nullopt, 0);
    // Everything staged is written at once, and an entry stops being pending when its record holds
    // the new root.
    auto flushed = cat.flush_pending_updates();
    ASSERT_TRUE(flushed) << flushed.error().message();
    EXPECT_FALSE(cat.has_pending_update("big"));

    auto got = cat.get_table("big", TableKind::Table).value().value();
    EXPECT_EQ(got.table_length, 300U);
    ASSERT_TRUE(got.root);
    // Page number and length are compared with the live tree; the recorded checksum is proved
    // separately, by verifying the table's pages against it.
    EXPECT_EQ(got.root->page_number, big.root()->page_number);
    EXPECT_EQ(got.root->length, 300U);
    EXPECT_TRUE(verify_subtree_checksums(*pm, got.root->page_number, got.root->checksum, kTableSpec).value());
    EXPECT_FALSE(cat.get_table("empty", TableKind::Table).value().value().root);
    EXPECT_EQ(cat.get_table("small", TableKind::Table).value()->table_length, 2U);

    // The flush changed catalogue pages, so their checksums can be formed only now. The result is
    // the root to commit and to reopen below.
    committed = cat.finalize_dirty_checksums().value();
    EXPECT_TRUE(verify_catalogue_checksums(*pm, committed).value());
    ASSERT_TRUE(pm->commit(committed, std::nullopt, TransactionId{2}, false, page_store::ShrinkPolicy::Never));
    txn.close();
  }
  {
    Txn txn;
    TableTree cat(committed, *pm, txn.state);
    auto big = cat.get_table("big", TableKind::Table).value().value();
    // Stages exactly what the record already says. Comparing whole roots afterwards shows that no
    // catalogue page was copied, since a copy would have another page number.
    cat.stage_update("big", big.root, big.table_length);
    ASSERT_TRUE(cat.flush_pending_updates());
    EXPECT_EQ(cat.root(), committed);

    // A table whose recorded checksum no longer matches fails the whole catalogue's verification.
    TableDefinition damaged = big;
    damaged.root->checksum ^= 1;
    // The catalogue is opened as a plain tree to put a record in it that no flush would write. Its
    // own pages get correct checksums, so the subtree check passes while the catalogue check,
    // which follows the records into the tables, fails.
    BtreeMut raw(committed, kCatalogueSpec, *pm, txn.state);
    const std::string name = "big";
    ASSERT_TRUE(raw.insert(V(name.begin(), name.end()), damaged.encode()));
    auto root = raw.finalize_dirty_checksums().value();
    EXPECT_TRUE(verify_subtree_checksums(*pm, root->page_number, root->checksum, kCatalogueSpec).value());
    EXPECT_FALSE(verify_catalogue_checksums(*pm, root).value());
    // So does a catalogue root whose own checksum does not match.
    TreeRoot off = *committed;
    off.checksum ^= 1;
    EXPECT_FALSE(verify_catalogue_checksums(*pm, off).value());
    cat.clear_pending_updates();
  }
}

TEST(TableTree, RemoveTableGivesBackItsPages) {
  auto pm = small_pages();
  std::optional<TreeRoot> committed;
  std::vector<PageNumber> old_pages;
  {
    Txn txn;
    TableTree cat(std::nullopt, *pm, txn.state);
    for (const char* name : {"kept", "old"}) ASSERT_TRUE(cat.get_or_create_table(name, fresh(TableKind::Table)));
    BtreeMut old(std::nullopt, kTableSpec, *pm, txn.state);
    fill(old, 0, 200);
    cat.stage_update("old", old.root(), 200);
    ASSERT_TRUE(cat.flush_pending_updates());
    committed = cat.finalize_dirty_checksums().value();
    old_pages = pages_of(*pm, old.root());
    // More than three pages means a branch with several leaves, so the order in which pages are
    // freed is worth checking.
    ASSERT_GT(old_pages.size(), 3U);
    ASSERT_TRUE(pm->commit(committed, std::nullopt, TransactionId{2}, false, page_store::ShrinkPolicy::Never));
    txn.close();
  }
  {  // absent, committed, and written in the same transaction
    Txn txn;
    TableTree cat(committed, *pm, txn.state);
    // Neither a missing name nor a wrong kind may free anything; the lists are compared after each
    // to show that the refusal came before any change.
    EXPECT_FALSE(cat.remove_table("missing", TableKind::Table).value());
    EXPECT_TRUE(txn.state->freed_pages.empty());
    EXPECT_EQ(cat.remove_table("old", TableKind::Multimap).error().message(), "old is not a multimap table");
    EXPECT_TRUE(txn.state->freed_pages.empty());

    EXPECT_TRUE(cat.remove_table("old", TableKind::Table).value());
    // The table's pages in walk order (a page before those below it), then the replaced catalogue leaf.
    std::vector<PageNumber> want = old_pages;
    want.push_back(committed->page_number);
    EXPECT_EQ(txn.state->freed_pages, want);
    EXPECT_FALSE(cat.get_table("old", TableKind::Table).value());

    ASSERT_TRUE(cat.get_or_create_table("new", fresh(TableKind::Table)));
    BtreeMut fresh_tree(std::nullopt, kTableSpec, *pm, txn.state);
    fill(fresh_tree, 0, 200);
    // Never flushed, so the stored record still has no root; removal has to take the pages from
    // the staged one.
    cat.stage_update("new", fresh_tree.root(), 200);
    const auto table_pages = pages_of(*pm, fresh_tree.root());
    EXPECT_TRUE(cat.remove_table("new", TableKind::Table).value());
    // The new table's pages and the current catalogue page belong to this transaction, so they can
    // be reused at once and do not join the freed list, which keeps its earlier content.
    EXPECT_EQ(txn.state->freed_pages, want);
    expect_released(txn, table_pages, cat);  // freed at once
    EXPECT_FALSE(cat.has_pending_update("new"));

    EXPECT_TRUE(cat.remove_table("kept", TableKind::Table).value());
    EXPECT_FALSE(cat.root());  // the catalogue lost its last entry
    cat.clear_pending_updates();
  }
  {  // a staged newer root: its pages are the ones given back
    Txn txn;
    // The block before committed nothing and merely recorded committed pages as freed, so the same
    // root can be opened again.
    TableTree cat(committed, *pm, txn.state);
    BtreeMut old(cat.get_table("old", TableKind::Table).value()->root, kTableSpec, *pm, txn.state);
    // Key 500 is new and makes 201 entries. The pages from the root down to one leaf are copied,
    // and the other leaves remain shared with the committed tree.
    fill(old, 500, 1);
    cat.stage_update("old", old.root(), 201);
    std::vector<PageNumber> want = txn.state->freed_pages;  // the pages the insert replaced
    const auto newer = pages_of(*pm, old.root());
    for (const auto& p : newer) {
      // A removed tree can mix both sorts of page: committed ones go on the freed list, those
      // written by this transaction are released directly.
      if (!pm->uncommitted(p)) want.push_back(p);
    }
    // Shows that at least one page was skipped above, so the newer tree really holds a page of
    // this transaction.
    ASSERT_LT(want.size(), txn.state->freed_pages.size() + newer.size());
    // The replaced catalogue leaf comes last here too.
    want.push_back(committed->page_number);
    EXPECT_TRUE(cat.remove_table("old", TableKind::Table).value());
    EXPECT_EQ(txn.state->freed_pages, want);
    expect_released(txn, newer, cat);
    EXPECT_FALSE(cat.has_pending_update("old"));
    cat.clear_pending_updates();
  }
}

// Repair over a fresh allocator: every page of the catalogue and its tables is marked, so none of them is
// handed out again; records of the wrong shape are corruption.
TEST(TableTree, RepairMarksEveryCataloguedPage) {
  // The file outlives the page managers opened on it, so a new manager sees the committed pages
  // while its allocator starts without knowing them.
  auto file = std::make_shared<support::mosk::MemoryFile>();
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  auto pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(file), o);
  std::optional<TreeRoot> committed;
  std::vector<PageNumber> reachable;
  {
    Txn txn;
    TableTree cat(std::nullopt, *pm, txn.state);
    for (const char* name : {"a", "b", "never-filled"}) ASSERT_TRUE(cat.get_or_create_table(name, fresh(TableKind::Table)));
    BtreeMut a(std::nullopt, kTableSpec, *pm, txn.state);
    BtreeMut b(std::nullopt, kTableSpec, *pm, txn.state);
    fill(a, 0, 150);
    fill(b, 0, 3);
    cat.stage_update("a", a.root(), 150);
    cat.stage_update("b", b.root(), 3);
    ASSERT_TRUE(cat.flush_pending_updates());
    committed = cat.finalize_dirty_checksums().value();
    // "never-filled" has no root and so adds no pages; the catalogue's pages and those of the two
    // filled tables are the whole set to protect.
    for (const auto& root : {committed, a.root(), b.root()}) {
      for (const auto& p : pages_of(*pm, root)) reachable.push_back(p);
    }
    ASSERT_TRUE(pm->commit(committed, std::nullopt, TransactionId{2}, false, page_store::ShrinkPolicy::Never));
    txn.close();
  }
  auto fresh_pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(file), o);
  // Without a root there is nothing to mark, and the call succeeds.
  ASSERT_TRUE(mark_all_pages_allocated(*fresh_pm, std::nullopt));
  ASSERT_TRUE(mark_all_pages_allocated(*fresh_pm, committed));
  auto tracker = page_store::AllocatedPageTracker::ignoring();
  // Asking for eight pages more than are reachable gives an allocator that had missed some of them
  // ample chance to hand one out.
  for (std::size_t i = 0; i < reachable.size() + 8; ++i) {
    auto page = fresh_pm->allocate(1, tracker);
    ASSERT_TRUE(page);
    EXPECT_EQ(std::count(reachable.begin(), reachable.end(), page->page_number()), 0) << i;
  }

  Txn txn;
  TableTree cat(committed, *pm, txn.state);
  BtreeMut raw(committed, kCatalogueSpec, *pm, txn.state);
  // Written through the raw tree as a well-formed record with an alignment of 4, so it is the
  // definition check, not decoding or a checksum, that stops the repair.
  ASSERT_TRUE(raw.insert(V{'z'}, fresh(TableKind::Table, 4).encode()));
  auto damaged = raw.finalize_dirty_checksums().value();
  // The commit puts the damaged catalogue into the file, where the next page manager can read it.
  ASSERT_TRUE(pm->commit(damaged, std::nullopt, TransactionId{3}, false, page_store::ShrinkPolicy::Never));
  auto repairing = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(file), o);
  EXPECT_EQ(mark_all_pages_allocated(*repairing, damaged).error().message(),
            "DB corrupted: Internal corruption: Current definition of Key does not match stored definition "
            "(width=None, alignment=4)");
  cat.clear_pending_updates();
}

// The definition has to agree with the allocator-state tree: keys of 5 bytes, values of any
// length, and the given root and length carried over as they are.
TEST(TableTree, AllocatorStateDefinition) {
  const TreeRoot root{{0, 3, 0}, 77, 2};
  const TableDefinition d = allocator_state_table_definition(root, 2);
  EXPECT_EQ(d.kind, TableKind::Table);
  EXPECT_EQ(d.root, root);
  EXPECT_EQ(d.table_length, 2U);
  EXPECT_EQ(d.fixed_key_width, 5U);
  EXPECT_FALSE(d.fixed_value_width);
  EXPECT_EQ(d.key_type.to_bytes()[0], 1);
  EXPECT_EQ(d.value_type.to_bytes()[0], 1);
  EXPECT_EQ(d.key_type.name, "mosk::AllocatorStateKey");
  EXPECT_EQ(d.value_type.name, "&[u8]");
  EXPECT_TRUE(d.check_kind_and_alignment(TableKind::Table, "allocator_state"));
}

}  // namespace
}  // namespace mosk::tree_store
