/*
 * Writes and reads whole tables through the engine's own transactions and checks its page
 * accounting. commit_batch edits one table's tree, stages the new root and length in the table
 * catalogue and then commits; read_table walks the tree from the root that the catalogue gives.
 * allocators_match_reachable works below both, on the page manager itself.
 */
#include "support/mosk/database_fixture.h"

#include "mosk/tree_store/btree.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/system_table.h"
#include "mosk/tree_store/table_tree.h"
#include "support/mosk/table_fixture.h"

namespace support::mosk {

using platform::error::Result;
using ::mosk::StorageError;
using ::mosk::unexpected;
using namespace ::mosk::tree_store;

namespace {
constexpr TreeSpec kSpec{std::nullopt, std::nullopt, bytewise_order};
}  // namespace

Result<void, StorageError> commit_durably(WriteTransaction& txn) { return txn.commit(); }

Result<void, StorageError> commit_batch(const ::mosk::Database& db, const std::string& name, const Batch& batch) {
  auto txn = db.begin_write();
  if (!txn) return unexpected(std::move(txn.error()));
  WriteTransaction& w = **txn;
  w.mark_dirty();
  auto staged = w.with_user_tables([&](TableTree& cat) -> Result<void, StorageError> {
    auto def = cat.get_or_create_table(name, fresh_table());
    if (!def) return unexpected(def.error().into_storage_error());
    BtreeMut table(def->root, kSpec, w.page_manager(), w.user_state());
    // The length is kept by hand from what the tree reports as the previous value. With 3 entries,
    // a batch that overwrites one, adds one and removes a missing key ends at 4.
    std::uint64_t length = def->table_length;
    for (const auto& [k, v] : batch) {
      if (v) {
        auto old = table.insert(k, *v);
        if (!old) return unexpected(std::move(old.error()));
        if (!*old) ++length;
      } else {
        auto old = table.remove(k);
        if (!old) return unexpected(std::move(old.error()));
        if (*old) --length;
      }
    }
    // Staged once after the loop, because edits may move the root; the catalogue must get the
    // final root together with the matching length.
    cat.stage_update(name, table.root(), length);
    return {};
  });
  // A failed batch returns before the commit, so none of it is committed.
  if (!staged) return staged;
  return commit_durably(w);
}

Result<Contents, StorageError> read_table(const ::mosk::Database& db, const std::string& name) {
  auto txn = db.begin_read();
  if (!txn) return unexpected(std::move(txn.error()));
  auto def = txn->get_table(name, TableKind::Table);
  if (!def) return unexpected(def.error().into_storage_error());
  Contents out;
  // A missing table and a table without a root both read as empty, not as an error.
  if (!*def || !(**def).root) return out;
  auto it = RangeIter::make(*txn->page_manager(), (**def).root->page_number, kSpec, page_store::PageHint::Clean,
                            Bound::unbounded(), Bound::unbounded());
  if (!it) return unexpected(std::move(it.error()));
  for (;;) {
    // Three outcomes: an error, no entry (the end of the range), or an entry whose bytes are
    // copied into the map.
    auto e = it->next_entry();
    if (!e) return unexpected(std::move(e.error()));
    if (!*e) return out;
    auto k = (*e)->key();
    auto v = (*e)->value();
    out.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
  }
}

bool allocators_match_reachable(const ::mosk::Database& db) {
  page_store::PageManager& pages = *db.page_manager();
  // A copy, not a reference: the repair below changes the allocators in place, and the old state
  // is needed for the comparison.
  const auto held = pages.allocators().region_allocators;
  pages.begin_repair();
  // A failed marking also gives false, so false does not by itself prove a mismatch, and the
  // rebuild stops halfway.
  if (!mark_all_pages_allocated(pages, pages.get_data_root())) return false;
  if (!mark_all_pages_allocated(pages, pages.get_system_root())) return false;
  // No tree reaches these pages any more, yet they still count as held, so they must be marked as
  // well before comparing.
  for (const std::string* name : {&kDataPagesUnreachable, &kSystemPagesUnreachable}) {
    if (!mark_unreachable_pages_allocated(pages, pages.get_system_root(), *name)) return false;
  }
  return pages.allocators().region_allocators == held;
}

}  // namespace support::mosk
