#include "mosk/tree_store/write_transaction.h"

#include <exception>
#include <limits>
#include <unordered_set>
#include <vector>

#include "mosk/tree_store/system_table.h"
#include "platform/error/assert.h"

namespace mosk::tree_store {

using page_store::AllocatedPageTracker;
using page_store::PageNumber;
using page_store::TreeRoot;

Result<std::unique_ptr<WriteTransaction>, StorageError> begin_write_transaction(
    std::shared_ptr<page_store::PageManager> pages, std::shared_ptr<TransactionTracker> tracker) {
  if (pages->storage().io_failed()) return unexpected(pages->storage().refusal());
  const TransactionId id = tracker->start_write_transaction();
  auto guard = TransactionGuard::write(tracker, id);
  auto user = std::make_shared<WriteState>();
  user->allocated.tracker = AllocatedPageTracker::tracking();
  auto system = std::make_shared<WriteState>();
  system->allocated.tracker = AllocatedPageTracker::ignoring();
  return std::unique_ptr<WriteTransaction>(new WriteTransaction(std::move(pages), std::move(tracker), id,
                                                                std::move(guard), std::move(user),
                                                                std::move(system)));
}

WriteTransaction::WriteTransaction(std::shared_ptr<page_store::PageManager> pages,
                                   std::shared_ptr<TransactionTracker> tracker, TransactionId id,
                                   std::shared_ptr<TransactionGuard> guard, std::shared_ptr<WriteState> user,
                                   std::shared_ptr<WriteState> system)
    : pages_(std::move(pages)),
      tracker_(std::move(tracker)),
      guard_(std::move(guard)),
      id_(id),
      user_(pages_->get_data_root(), *pages_, std::move(user)),
      system_(pages_->get_system_root(), *pages_, std::move(system)) {}

WriteTransaction::~WriteTransaction() {
  if (completed_) return;
  if (std::uncaught_exceptions() != 0) return;
  if (pages_->needs_recovery()) {
    clear_pending_updates();
    return;
  }
  abort_write_transaction();
}

Result<void, StorageError> WriteTransaction::abort() {
  completed_ = true;
  abort_write_transaction();
  return {};
}

void WriteTransaction::clear_pending_updates() noexcept {
  {
    std::lock_guard lock(user_.mutex);
    user_.tree.clear_pending_updates();
  }
  std::lock_guard lock(system_.mutex);
  system_.tree.clear_pending_updates();
}

void WriteTransaction::abort_write_transaction() noexcept {
  clear_pending_updates();
  pages_->rollback_uncommitted_writes();
}

void WriteTransaction::mark_dirty() noexcept {
  dirty_ = true;
  if (tracker_->has_valid_savepoints()) return;
  std::lock_guard lock(user_.state->allocated.mutex);
  user_.state->allocated.tracker = AllocatedPageTracker::ignoring();
}

Result<void, StorageError> commit_write_transaction(std::unique_ptr<WriteTransaction> txn) { return txn->commit(); }

Result<void, StorageError> WriteTransaction::commit() {
  KESTRUNE_ASSERT(!completed_, "a write transaction ends once");
  completed_ = true;
  // Refusals, before anything changed.
  if (pages_->storage().io_failed()) {
    clear_pending_updates();
    return unexpected(pages_->storage().refusal());
  }
  if (pages_->needs_recovery()) {
    clear_pending_updates();
    return unexpected(StorageError::previous_io());
  }
  if (failed()) {
    // A tree change stopped half-way; its root may name pages it already released.
    abort_write_transaction();
    return unexpected(StorageError::corrupted("The write transaction failed earlier and cannot be committed"));
  }
  auto committed = commit_write_transaction();
  if (!committed) {
    // Pages may already be released or listed for a state that is not the latest: only a reopen
    // (which repairs) may continue. The staged roots go; nothing else is rolled back.
    pages_->set_needs_recovery();
    clear_pending_updates();
  }
  return committed;
}

Result<void, StorageError> WriteTransaction::commit_write_transaction() {
  if (quick_repair_) two_phase_commit_ = true;

  // The user catalogue with its staged roots, and what the user side allocated and freed.
  std::unordered_set<PageNumber, page_store::PageNumberHash> allocated;
  std::vector<PageNumber> freed;
  auto user_root = with_user_tables([&](TableTree& cat) -> Result<std::optional<TreeRoot>, StorageError> {
    if (auto r = cat.flush_pending_updates(); !r) return unexpected(std::move(r.error()));
    auto root = cat.finalize_dirty_checksums();
    if (!root) return root;
    {
      std::lock_guard lock(user_.state->allocated.mutex);
      allocated = user_.state->allocated.tracker.close();
    }
    std::lock_guard lock(user_.state->freed_mutex);
    freed = std::move(user_.state->freed_pages);
    user_.state->freed_pages.clear();
    return root;
  });
  if (!user_root) return unexpected(std::move(user_root.error()));

  const std::lock_guard system_lock(system_.mutex);
  TableTree& system = system_.tree;
  {
    auto unreachable = open_page_list_system_table(system, kDataPagesUnreachable);
    if (!unreachable) return unexpected(std::move(unreachable.error()));
    std::uint64_t pagination = 0;
    if (auto r = store_page_list(unreachable->tree(), id_, freed, kDataPagesPerList, pagination); !r) return r;
  }
  {
    auto allocated_lists = open_page_list_system_table(system, kDataPagesAllocated);
    if (!allocated_lists) return unexpected(std::move(allocated_lists.error()));
    std::vector<PageNumber> list(allocated.begin(), allocated.end());
    std::uint64_t pagination = 0;
    if (auto r = store_page_list(allocated_lists->tree(), id_, list, kDataPagesPerList, pagination); !r) return r;
    // Allocation records matter only to a savepoint older than them.
    const auto oldest = tracker_->oldest_savepoint();
    const TransactionId keep_from = oldest ? oldest->second : TransactionId{std::numeric_limits<std::uint64_t>::max()};
    if (auto r = prune_page_lists_before(allocated_lists->tree(), keep_from); !r) return r;
  }
  // Pages freed by transactions that no live reader (or savepoint) predates.
  const TransactionId free_until = tracker_->free_until(id_);
  for (const std::string* name : {&kDataPagesUnreachable, &kSystemPagesUnreachable}) {
    auto table = open_page_list_system_table(system, *name);
    if (!table) return unexpected(std::move(table.error()));
    if (auto r = release_page_lists_before(table->tree(), free_until); !r) return r;
  }

  if (auto r = system.flush_pending_updates(); !r) return r;
  if (auto r = delete_allocator_state_table(system); !r) return r;
  if (quick_repair_) {
    if (auto r = save_allocator_state(system); !r) return r;
  }
  auto system_root = system.finalize_dirty_checksums();
  if (!system_root) return unexpected(std::move(system_root.error()));

  // A quick-repair commit trimmed the file while saving the allocator state; only the truncation is due.
  const auto policy = quick_repair_ ? page_store::ShrinkPolicy::Never : shrink_policy_;
  if (auto r = pages_->commit(*user_root, *system_root, id_, two_phase_commit_, policy); !r) return r;

  // Pages of the previous system tree: no reader reads the system catalogue, so they are free now.
  std::lock_guard freed_lock(system_.state->freed_mutex);
  AllocatedPageTracker ignoring = AllocatedPageTracker::ignoring();
  for (const PageNumber& p : system_.state->freed_pages) pages_->free(p, ignoring);
  system_.state->freed_pages.clear();
  return {};
}

Result<void, StorageError> WriteTransaction::store_system_freed_pages(BtreeMut& table, std::uint64_t& pagination) {
  auto& state = *system_.state;
  for (;;) {
    {
      std::lock_guard lock(state.freed_mutex);
      if (state.freed_pages.empty()) return {};
    }
    // Reserve first: the insert may itself free pages of the system tree into the list.
    const auto key = TransactionIdWithPagination{id_.value, pagination}.to_bytes();
    const std::vector<PageNumber> none;
    if (auto r = table.insert(key, encode_page_list(none, kSystemPagesPerList)); !r) {
      return unexpected(std::move(r.error()));
    }
    std::vector<PageNumber> chunk;
    {
      std::lock_guard lock(state.freed_mutex);
      const std::size_t take = std::min(kSystemPagesPerList, state.freed_pages.size());
      chunk.assign(state.freed_pages.end() - static_cast<std::ptrdiff_t>(take), state.freed_pages.end());
      state.freed_pages.resize(state.freed_pages.size() - take);
    }
    // The path to the key was just written by this transaction, so the list fills in place.
    if (auto r = table.insert_inplace(key, encode_page_list(chunk, kSystemPagesPerList)); !r) return r;
    ++pagination;
  }
}

Result<void, StorageError> WriteTransaction::save_allocator_state(TableTree& system) {
  KESTRUNE_ASSERT(!system.has_pending_updates(), "the system catalogue has no staged roots when the allocators are saved");
  auto stale = system.get_table(kAllocatorState, TableKind::Table);
  if (!stale) return unexpected(stale.error().into_storage_error("Unexpected TableError"));
  KESTRUNE_ASSERT(!stale->has_value(), "the allocator state was deleted before it is saved again");
  if (auto r = system.put_definition(kAllocatorState, allocator_state_table_definition(std::nullopt, 0)); !r) return r;

  // The system pages that this commit frees go into "system_pages_unreachable" instead of back to the
  // allocators: the saved state must describe the file as this commit leaves it.
  auto lists = system.get_table(kSystemPagesUnreachable, TableKind::Table);
  if (!lists) return unexpected(lists.error().into_storage_error("Internal error. System table is corrupted"));
  TableDefinition lists_def = lists->value_or(page_list_table_definition());
  if (!*lists) {
    if (auto r = system.put_definition(kSystemPagesUnreachable, lists_def); !r) return r;
  }
  BtreeMut state_tree(std::nullopt, kAllocatorStateSpec, *pages_, system_.state);
  BtreeMut lists_tree(lists_def.root, kPageListSpec, *pages_, system_.state);
  AllocatorStateTree table(state_tree);

  auto definitions = [&] {
    const auto& state_root = state_tree.root();
    TableDefinition state_def = allocator_state_table_definition(state_root, state_root ? state_root->length : 0);
    TableDefinition listed = lists_def;
    listed.root = lists_tree.root();
    listed.table_length = listed.root ? listed.root->length : 0;
    return std::make_pair(state_def, listed);
  };
  std::uint64_t pagination = 0;
  // Everything that allocates or frees happens before the allocators are taken: the freed system
  // pages, and the catalogue records of both tables (whose writes can free catalogue pages again).
  auto store_freed = [&]() -> Result<void, StorageError> {
    for (;;) {
      if (auto r = store_system_freed_pages(lists_tree, pagination); !r) return r;
      const auto [state_def, listed] = definitions();
      if (auto r = system.put_definition(kAllocatorState, state_def); !r) return r;
      if (auto r = system.put_definition(kSystemPagesUnreachable, listed); !r) return r;
      std::lock_guard lock(system_.state->freed_mutex);
      if (system_.state->freed_pages.empty()) return {};
    }
  };
  if (auto r = page_store::store_allocator_state(*pages_, table, id_, store_freed, shrink_policy_); !r) return r;

  // From here nothing is allocated or freed: checksums and the two records change where they lie.
  auto state_root = state_tree.finalize_dirty_checksums();
  if (!state_root) return unexpected(std::move(state_root.error()));
  auto lists_root = lists_tree.finalize_dirty_checksums();
  if (!lists_root) return unexpected(std::move(lists_root.error()));
  const auto [state_def, listed] = definitions();
  if (auto r = system.update_definition_in_place(kAllocatorState, state_def); !r) return r;
  if (auto r = system.update_definition_in_place(kSystemPagesUnreachable, listed); !r) return r;
  std::lock_guard lock(system_.state->freed_mutex);
  KESTRUNE_ASSERT(system_.state->freed_pages.empty(), "a quick-repair commit releases no page after saving the allocators");
  return {};
}

}  // namespace mosk::tree_store
