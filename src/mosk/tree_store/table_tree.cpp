/*
 * Keeps the catalogue, a B-tree from table name to encoded TableDefinition, and walks the trees
 * its entries point to. The free functions take a root and check checksums, list names, or visit
 * and mark pages; those that cover tables too go through the catalogue's own pages first, then its
 * entries. TableTree is the writing side: a new root and length are staged in pending_, and
 * flush_pending_updates later writes them into the catalogue, while clear_pending_updates drops
 * them. Page bookkeeping goes through the write state shared with the tree, under its mutexes.
 */
#include "mosk/tree_store/table_tree.h"

#include <exception>
#include <mutex>
#include <vector>

#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/damaged_page.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "mosk/tree_store/page_walk.h"
#include "mosk/tree_store/range_iter.h"
#include "mosk/tree_store/tree_checksums.h"
#include "platform/error/assert.h"

namespace mosk::tree_store {

using page_store::PageHint;
using page_store::PageManager;
using page_store::PageNumber;
using page_store::TreeRoot;

namespace {

Bytes name_bytes(const std::string& name) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

// Uses bytewise order whatever the key type is. The callers here go over whole trees and look up
// no key, so they need the widths to parse pages but not the table's real order.
TreeSpec spec_of(const TableDefinition& def) { return TreeSpec{def.fixed_key_width, def.fixed_value_width, bytewise_order}; }

StorageError multimap_unsupported(const std::string& name) {
  return StorageError::corrupted("Table '" + name + "' is a multimap table, which this engine does not read");
}

Result<RangeIter, StorageError> whole_catalogue(PageManager& pages, const std::optional<TreeRoot>& root) {
  // An empty catalogue yields an iterator without entries, so callers such as
  // list_catalogue_tables need no case of their own for a missing root.
  if (!root) return RangeIter::empty(pages, kCatalogueSpec);
  return RangeIter::make(pages, root->page_number, kCatalogueSpec, PageHint::None, Bound::unbounded(),
                         Bound::unbounded());
}

}  // namespace

Result<std::optional<TableDefinition>, TableError> decode_catalogue_entry(std::optional<ValueGuard> stored,
                                                                          TableKind kind, const std::string& name) {
  if (!stored) return std::optional<TableDefinition>();
  auto def = TableDefinition::decode(stored->value());
  // A record that does not decode becomes a Storage error, while a wrong kind or alignment keeps
  // its own TableError kind, so callers can tell damage from a mismatched request.
  if (!def) return unexpected(TableError(def.error()));
  if (auto checked = def->check_kind_and_alignment(kind, name); !checked) return unexpected(checked.error());
  return std::optional<TableDefinition>(std::move(*def));
}

// Has three outcomes: true when all checksums match, false at the first mismatch, and an error
// when a page or record cannot be read or a non-empty multimap table turns up.
Result<bool, StorageError> verify_catalogue_checksums(PageManager& pages, const std::optional<TreeRoot>& root) {
  if (!root) return true;
  auto own = verify_subtree_checksums(pages, root->page_number, root->checksum, kCatalogueSpec);
  // The catalogue's own pages must match before its entries are read, since the table roots and
  // checksums used below come from them. This return passes on both an error and a plain false.
  if (!own || !*own) return own;
  auto it = whole_catalogue(pages, root);
  if (!it) return unexpected(it.error());
  for (;;) {
    auto entry = it->next_entry();
    if (!entry) return unexpected(entry.error());
    if (!*entry) return true;
    auto def = TableDefinition::decode((*entry)->value());
    if (!def) return unexpected(def.error());
    if (!def->root) continue;
    if (def->kind == TableKind::Multimap) {
      auto key = (*entry)->key();
      return unexpected(multimap_unsupported(std::string(key.begin(), key.end())));
    }
    auto table = verify_subtree_checksums(pages, def->root->page_number, def->root->checksum, spec_of(*def));
    if (!table || !*table) return table;
  }
}

// Covers the catalogue's own pages only; the trees of the tables listed in it are not looked at.
Result<bool, StorageError> verify_catalogue_tree_checksums(PageManager& pages, const std::optional<TreeRoot>& root) {
  if (!root) return true;
  return verify_subtree_checksums(pages, root->page_number, root->checksum, kCatalogueSpec);
}

Result<bool, StorageError> verify_primary_checksums(PageManager& pages) {
  auto user = verify_catalogue_checksums(pages, pages.get_data_root());
  // The system side is checked only once the user side has matched.
  if (!user || !*user) return user;
  return verify_catalogue_checksums(pages, pages.get_system_root());
}

Result<std::vector<std::string>, StorageError> list_catalogue_tables(PageManager& pages,
                                                                     const std::optional<TreeRoot>& root,
                                                                     TableKind kind) {
  auto it = whole_catalogue(pages, root);
  if (!it) return unexpected(it.error());
  std::vector<std::string> names;
  for (;;) {
    auto entry = it->next_entry();
    if (!entry) return unexpected(entry.error());
    if (!*entry) return names;
    // Each record is decoded before the kind filter, so one bad record fails the whole listing
    // even if its table is of the other kind.
    auto def = TableDefinition::decode((*entry)->value());
    if (!def) return unexpected(def.error());
    if (def->kind == kind) names.emplace_back((*entry)->key().begin(), (*entry)->key().end());
  }
}

namespace {

// Depth first from `root`: a page, then the pages below it, children in order.
Result<void, StorageError> walk_tree_pages(PageManager& pages, const PageNumber& root, const TreeSpec& spec,
                                           const std::function<Result<void, StorageError>(const PageNumber&)>& visit) {
  auto walk = PageWalk::make(pages, root, spec, PageHint::None);
  if (!walk) return unexpected(walk.error());
  for (;;) {
    auto page = walk->next();
    if (!page) return unexpected(page.error());
    if (!*page) return {};
    // The visitor can end the walk early: its first error is returned as it is, and no later page
    // is visited.
    if (auto r = visit(**page); !r) return r;
  }
}

}  // namespace

Result<void, StorageError> visit_catalogue_and_table_roots(
    PageManager& pages, const std::optional<TreeRoot>& root,
    const std::function<Result<void, StorageError>(const PageNumber&)>& visit) {
  if (!root) return {};
  if (auto r = walk_tree_pages(pages, root->page_number, kCatalogueSpec, visit); !r) return r;
  auto it = whole_catalogue(pages, root);
  if (!it) return unexpected(it.error());
  for (;;) {
    auto entry = it->next_entry();
    if (!entry) return unexpected(entry.error());
    if (!*entry) return {};
    auto def = TableDefinition::decode((*entry)->value());
    if (!def) return unexpected(def.error());
    if (!def->root) continue;
    // Only the root page of each table is visited, not the pages below it. No table tree is
    // parsed, so a multimap table's root is visited like any other.
    if (auto r = visit(def->root->page_number); !r) return r;
  }
}

Result<void, StorageError> collect_tree_pages(PageManager& pages, const PageNumber& root, const TreeSpec& spec,
                                              std::vector<PageNumber>& out) {
  return walk_tree_pages(pages, root, spec, [&](const PageNumber& p) -> Result<void, StorageError> {
    // Appends to whatever `out` already holds. After an error, the pages found up to then remain
    // in it.
    out.push_back(p);
    return {};
  });
}

// Marks without comparing checksums, unlike VerifyAndMark below. It stops at the first error, with
// the pages visited before it already marked.
Result<void, StorageError> mark_all_pages_allocated(PageManager& pages, const std::optional<TreeRoot>& root) {
  if (!root) return {};
  const auto mark = [&](const PageNumber& p) { return pages.mark_page_allocated(p); };
  if (auto r = walk_tree_pages(pages, root->page_number, kCatalogueSpec, mark); !r) return r;
  auto it = whole_catalogue(pages, root);
  if (!it) return unexpected(it.error());
  for (;;) {
    auto entry = it->next_entry();
    if (!entry) return unexpected(entry.error());
    if (!*entry) return {};
    const std::string name((*entry)->key().begin(), (*entry)->key().end());
    auto def = TableDefinition::decode((*entry)->value());
    if (!def) return unexpected(def.error());
    // The kind is compared with itself and so always matches; only an alignment other than 1 can
    // fail here.
    if (auto ok = def->check_kind_and_alignment(def->kind, name); !ok) return unexpected(ok.error().into_storage_error());
    if (!def->root) continue;
    if (def->kind == TableKind::Multimap) return unexpected(multimap_unsupported(name));
    if (auto r = walk_tree_pages(pages, def->root->page_number, spec_of(*def), mark); !r) return r;
  }
}

namespace {

// The one-pass repair walk over the trees of one commit slot. A page's checksum is checked against
// the one its parent (or the slot) stores, then the page is marked allocated, then its children are
// walked; one reused buffer per depth, so the walk allocates nothing per page.
class VerifyAndMark {
 public:
  // The buffers never move: a deeper level's buffer is added without reallocating the shallower ones.
  explicit VerifyAndMark(PageManager& pages) : pages_(pages) { buffers_.reserve(kMaxTreeDepth); }

  // False at the first mismatch; errors are read failures only.
  Result<bool, StorageError> tree(const PageNumber& root, page_store::Checksum expected, const TreeSpec& spec) {
    return below(root, expected, spec, 0);
  }
  Result<bool, StorageError> catalogue(const std::optional<TreeRoot>& root, const std::string* skip = nullptr) {
    // An empty tree has nothing to verify and counts as matching.
    if (!root) return true;
    auto own = tree(root->page_number, root->checksum, kCatalogueSpec);
    if (!own || !*own) return own;
    auto it = whole_catalogue(pages_, root);
    if (!it) return unexpected(it.error());
    for (;;) {
      auto entry = it->next_entry();
      if (!entry) return unexpected(entry.error());
      if (!*entry) return true;
      const std::string name((*entry)->key().begin(), (*entry)->key().end());
      // Skipped before its record is decoded, so the state of that record or its tree cannot
      // affect the result. Its pages are not marked either, though the catalogue page holding its
      // entry is.
      if (skip != nullptr && name == *skip) continue;
      auto def = TableDefinition::decode((*entry)->value());
      if (!def) return unexpected(def.error());
      if (!def->root) continue;
      if (def->kind == TableKind::Multimap) return unexpected(multimap_unsupported(name));
      // A wrong alignment is set aside rather than returned, because a checksum mismatch found
      // later in the walk must still give false.
      if (auto ok = def->check_kind_and_alignment(def->kind, name); !ok) defer(ok.error().into_storage_error());
      auto table = tree(def->root->page_number, def->root->checksum, spec_of(*def));
      if (!table || !*table) return table;
    }
  }
  // The first marking error, once every checksum matched.
  std::optional<StorageError>& deferred() { return deferred_; }

 private:
  void defer(StorageError e) {
    // Only the first error is kept; later ones are dropped.
    if (!deferred_) deferred_ = std::move(e);
  }

  Result<bool, StorageError> below(const PageNumber& number, page_store::Checksum expected, const TreeSpec& spec,
                                   std::size_t depth) {
    // Bounds the recursion and keeps the buffer count within the capacity reserved in the
    // constructor, which is what keeps `buffer` valid while deeper levels add their own.
    if (depth >= kMaxTreeDepth) return false;
    if (buffers_.size() <= depth) buffers_.resize(depth + 1);
    // The branch below is read from this buffer while its children are walked, so each depth needs
    // its own. Siblings share one: the second child overwrites the first, which is finished by
    // then.
    std::vector<std::uint8_t>& buffer = buffers_[depth];
    if (auto read = pages_.read_page_uncached(number, buffer); !read) {
      // A child number outside the file is a structure fault of the page that named it.
      if (read.error().kind() == StorageErrorKind::Corrupted) return false;
      return unexpected(std::move(read.error()));
    }
    const Bytes bytes(buffer.data(), buffer.size());
    auto sum = tree_page_checksum(bytes, number, spec);
    // A page whose checksum cannot be computed counts as a mismatch. The test comes before
    // marking, so a page that does not match is never marked by this call.
    if (!sum || *sum != expected) return false;
    // After a marking error the allocators are not used any more; the walk only verifies.
    if (!deferred_) {
      if (auto marked = pages_.mark_page_allocated(number); !marked) defer(std::move(marked.error()));
    }
    if (bytes[0] != kPageTypeBranch) {
      if (bytes[0] == kPageTypeLeaf) {
        auto leaf = LeafAccessor::make(bytes, spec.fixed_key, spec.fixed_value);
        // The checksum matched, so a leaf with a bad layout is not a mismatch. It is reported as
        // an error after the walk, and the walk goes on.
        if (!leaf) defer(std::move(leaf.error()));
      } else {
        defer(damaged_page(number, "is not a tree page"));
      }
      return true;
    }
    auto branch = BranchAccessor::make(bytes, spec.fixed_key);
    // Without a readable branch the children cannot be found, so the tree cannot be verified and
    // the result is false, not a deferred error as for a leaf.
    if (!branch) return false;
    for (std::size_t c = 0; c < branch->child_count(); ++c) {
      auto child = branch->child_page(c);
      if (!child) return false;
      auto ok = below(*child, branch->child_checksum(c), spec, depth + 1);
      if (!ok || !*ok) return ok;
    }
    return true;
  }

  PageManager& pages_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::optional<StorageError> deferred_;
};

}  // namespace

// Both sides share one walk, and so one deferred error. False means a mismatch or a corrupt
// structure that stopped the walk; pages marked before that stay marked.
Result<bool, StorageError> verify_and_mark_primary(PageManager& pages, const std::string& skip_system_table) {
  VerifyAndMark walk(pages);
  for (const bool system : {false, true}) {
    auto ok = system ? walk.catalogue(pages.get_system_root(), &skip_system_table)
                     : walk.catalogue(pages.get_data_root());
    if (!ok && ok.error().kind() == StorageErrorKind::Corrupted) return false;
    if (!ok || !*ok) return ok;
  }
  // Looked at only after both sides have matched, so a mismatch on the system side wins over a
  // marking error from the user side.
  if (walk.deferred()) return unexpected(std::move(*walk.deferred()));
  return true;
}

TableDefinition allocator_state_table_definition(std::optional<TreeRoot> root, std::uint64_t length) {
  TableDefinition d;
  d.kind = TableKind::Table;
  d.table_length = length;
  d.root = root;
  // The key width matches the 5 in kAllocatorStateSpec. The value width stays unset, as the values
  // vary in length.
  d.fixed_key_width = 5;
  d.key_type = StoredTypeName{"mosk::AllocatorStateKey", 0};
  d.value_type = StoredTypeName::bytes_type();
  return d;
}

TableTree::~TableTree() {
  // While an exception unwinds, the transaction may be left half done, and a failing assertion
  // here would hide the first error.
  if (std::uncaught_exceptions() != 0) return;
  auto& allocated = tree_.write_state()->allocated;
  std::lock_guard lock(allocated.mutex);
  // A tracker still in the Tracking state must be empty. clear_pending_updates closes it, which
  // satisfies this check when the staged work is dropped.
  KESTRUNE_ASSERT(allocated.tracker.state() != page_store::AllocatedPageTracker::State::Tracking ||
                      allocated.tracker.pages().empty(),
                  "a writable catalogue outlived its transaction's allocated pages");
  KESTRUNE_ASSERT(open_tables_.empty(), "every table opened for writing is dropped before its transaction");
}

// Reads the record as the catalogue tree holds it. A root or length staged but not yet flushed
// does not show here; staged_update gives that.
Result<std::optional<TableDefinition>, TableError> TableTree::get_table(const std::string& name,
                                                                        TableKind kind) const {
  if (!tree_.root()) return std::optional<TableDefinition>();
  auto stored = tree_.get(name_bytes(name));
  if (!stored) return unexpected(TableError(stored.error()));
  return decode_catalogue_entry(std::move(*stored), kind, name);
}

// A found table is returned with its stored definition, which may differ from `fresh` in types and
// widths. Only kind and alignment are checked, so the caller has to compare the rest with
// check_types.
Result<TableDefinition, TableError> TableTree::get_or_create_table(const std::string& name,
                                                                   const TableDefinition& fresh) {
  auto found = get_table(name, fresh.kind);
  if (!found) return unexpected(found.error());
  if (*found) return std::move(**found);
  auto record = fresh.encode();
  if (auto r = tree_.insert(name_bytes(name), record); !r) return unexpected(TableError(r.error()));
  return fresh;
}

void TableTree::stage_update(const std::string& name, std::optional<TreeRoot> root, std::uint64_t length) {
  // Remembers whether the root page was uncommitted at staging time, since flush_one must not skip
  // such a table even when its root compares equal to the stored one. A second staging under the
  // same name replaces the first.
  bool uncommitted = root && tree_.page_manager().uncommitted(root->page_number);
  pending_[name] = Pending{root, length, uncommitted};
}

Result<void, StorageError> TableTree::flush_pending_updates() {
  // The map is emptied before the loop, so if one entry fails, the entries after it are no longer
  // staged.
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& [name, staged] : pending) {
    if (auto r = flush_one(name, staged); !r) return r;
  }
  return {};
}

Result<void, StorageError> TableTree::flush_one(const std::string& name, const Pending& staged) {
  auto stored = tree_.get(name_bytes(name));
  if (!stored) return unexpected(stored.error());
  KESTRUNE_ASSERT(stored->has_value(), "a staged table is in its catalogue");
  auto def = TableDefinition::decode((*stored)->value());
  if (!def) return unexpected(def.error());
  // An unchanged table costs no catalogue write. The stored length is left alone as well.
  if (!staged.root_uncommitted && staged.root == def->root) return {};
  if (def->kind == TableKind::Multimap) return unexpected(multimap_unsupported(name));
  std::optional<TreeRoot> root = staged.root;
  // Pages written in this transaction get their checksums now, before the parent record stores the
  // root's. Writing the staged root as it is would put a checksum in the catalogue that need not
  // match the page.
  if (root && tree_.page_manager().uncommitted(root->page_number)) {
    BtreeMut table(root, spec_of(*def), tree_.page_manager(), tree_.write_state());
    auto finalized = table.finalize_dirty_checksums();
    if (!finalized) return unexpected(finalized.error());
    root = *finalized;
  }
  def->root = root;
  def->table_length = staged.length;
  auto record = def->encode();
  if (auto r = tree_.insert(name_bytes(name), record); !r) return unexpected(r.error());
  return {};
}

void TableTree::clear_pending_updates() {
  pending_.clear();
  auto& allocated = tree_.write_state()->allocated;
  // The closed state is tested and set under one lock, as the tracker is shared through the write
  // state.
  std::lock_guard lock(allocated.mutex);
  // A commit that failed after taking the record has closed it already.
  if (allocated.tracker.state() != page_store::AllocatedPageTracker::State::Closed) allocated.tracker.close();
}

std::optional<std::pair<std::optional<TreeRoot>, std::uint64_t>> TableTree::staged_update(const std::string& name) const {
  auto it = pending_.find(name);
  // The outer none means nothing is staged. A staged table that has become empty returns a pair
  // whose root is none.
  if (it == pending_.end()) return std::nullopt;
  return std::make_pair(it->second.root, it->second.length);
}

// Writes the record at once and leaves pending_ alone, so an update staged for the same name still
// replaces the root and length at the next flush.
Result<void, StorageError> TableTree::put_definition(const std::string& name, const TableDefinition& definition) {
  auto record = definition.encode();
  if (auto r = tree_.insert(name_bytes(name), record); !r) return unexpected(std::move(r.error()));
  return {};
}

Result<void, StorageError> TableTree::update_definition_in_place(const std::string& name,
                                                                 const TableDefinition& definition) {
  // Definitions that differ only in root, length, widths or alignments encode to the same size,
  // because the head is always 64 bytes and only the type names vary.
  return tree_.insert_inplace(name_bytes(name), definition.encode());
}

Result<bool, TableError> TableTree::remove_table(const std::string& name, TableKind kind) {
  auto found = get_table(name, kind);
  if (!found) return unexpected(found.error());
  if (!*found) return false;
  TableDefinition def = std::move(**found);
  // The staged root is the table's current tree. Freeing by the stored root instead would miss
  // pages written since and could list pages that were already given up.
  if (auto p = pending_.find(name); p != pending_.end()) {
    def.root = p->second.root;
    def.table_length = p->second.length;
  }
  std::vector<PageNumber> table_pages;
  if (def.root) {
    if (def.kind == TableKind::Multimap) return unexpected(TableError(multimap_unsupported(name)));
    // All pages are collected before the first is freed, because the walk has to read them. If it
    // fails, nothing has been freed or removed yet.
    if (auto r = collect_tree_pages(tree_.page_manager(), def.root->page_number, spec_of(def), table_pages); !r) {
      return unexpected(TableError(r.error()));
    }
  }
  {
    auto& state = *tree_.write_state();
    // freed_mutex is taken before the allocated mutex; code that holds both must keep this order
    // to avoid a deadlock.
    std::lock_guard freed(state.freed_mutex);
    std::lock_guard allocated(state.allocated.mutex);
    for (const auto& page : table_pages) {
      // Pages that are still uncommitted go straight back to the allocators. The others belong to
      // a commit and are only recorded in freed_pages.
      if (!tree_.page_manager().free_if_uncommitted(page, state.allocated.tracker)) state.freed_pages.push_back(page);
    }
  }
  // A staged update left behind would make the next flush look for a record that is gone and stop
  // at the assertion in flush_one.
  pending_.erase(name);
  auto removed = tree_.remove(name_bytes(name));
  if (!removed) return unexpected(TableError(removed.error()));
  return removed->has_value();
}

// Drops the record and any staged update but, unlike remove_table, frees none of the table's
// pages; they are left to the caller. Returns false when there was no such record.
Result<bool, StorageError> TableTree::forget_table(const std::string& name) {
  pending_.erase(name);
  auto removed = tree_.remove(name_bytes(name));
  if (!removed) return unexpected(std::move(removed.error()));
  return removed->has_value();
}

Result<void, TableError> TableTree::mark_open(const std::string& name, std::string place) {
  // try_emplace leaves an existing entry untouched, so on a second open `it->second` is still the
  // place of the first, which the error reports.
  auto [it, fresh] = open_tables_.try_emplace(name, std::move(place));
  if (!fresh) return unexpected(TableError::already_open(name, it->second));
  return {};
}

void TableTree::mark_closed(const std::string& name) {
  // Each close must pair with one successful mark_open. The destructor relies on this when it
  // asserts that open_tables_ is empty.
  KESTRUNE_ASSERT(open_tables_.erase(name) == 1, "a table closed for writing was open");
}

}  // namespace mosk::tree_store
