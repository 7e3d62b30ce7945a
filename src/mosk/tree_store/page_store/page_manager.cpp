/*
 * Maps page numbers to file offsets, hands out and takes back blocks of a file divided into
 * regions, and turns a finished set of writes into the new committed state. `allocate` takes a
 * block from the allocators, enters it in `allocated_since_commit_` and returns its buffer;
 * `commit` then clears that record, while `rollback_uncommitted_writes` uses it to free the blocks
 * again. A repair runs `begin_repair`, then `mark_page_allocated` for the reachable pages, then
 * `end_repair`. A saved allocator state avoids that walk: `reserve_allocator_state` and
 * `try_save_allocator_state` write it, and `is_valid_allocator_state` must accept it before
 * `load_allocator_state` is used.
 */
#include "mosk/tree_store/page_store/page_manager.h"

#include <algorithm>
#include <bit>
#include <utility>

#include <fmt/format.h>

#include "mosk/little_endian.h"
#include "platform/error/assert.h"

namespace mosk::tree_store::page_store {

namespace {
// Rounds the size up to whole pages, then to the next power of two, and returns the exponent. With
// 4096-byte pages, 20000 bytes need 5 pages; `countl_zero(4)` is 61, so the order is 3, a block of
// 8. Subtracting 1 keeps exact powers in place: 4 pages give order 2. Zero bytes give order 0.
std::uint8_t order_for(std::size_t bytes, std::uint32_t page_size) {
  const std::uint64_t pages = (bytes + page_size - 1) / page_size;
  if (pages <= 1) return 0;
  return static_cast<std::uint8_t>(64 - std::countl_zero(pages - 1));
}
}  // namespace

// The page size, region size and region header size are copied out of the header so that
// `page_offset` and `check_page_in_file` can run without the state lock. Growing and shrinking
// change the number of pages, not these values.
PageManager::PageManager(std::unique_ptr<StorageBackend> file, DatabaseHeader header, std::uint64_t cache_size,
                         bool needs_recovery)
    : storage_(std::move(file), header.page_size, cache_size),
      state_{header, Allocators(header.layout()), std::nullopt, std::nullopt},
      region_size_(header.layout().region_size()),
      region_header_bytes_(static_cast<std::uint64_t>(header.region_header_pages) * header.page_size),
      page_size_(header.page_size),
      region_max_pages_(header.region_max_data_pages),
      needs_recovery_(needs_recovery),
      layout_len_(header.layout().len()) {}

// `page_index` counts blocks of the page's own order, not base pages. With 4096-byte pages, index
// 3 at order 2 starts 3 * 16384 = 49152 bytes into the region's data, which is base page 12. The
// leading `page_size_` skips the page at the start of the file that holds the database header.
std::uint64_t PageManager::page_offset(const PageNumber& p) const noexcept {
  return page_size_ + p.region * region_size_ + region_header_bytes_ +
         static_cast<std::uint64_t>(p.page_index) * p.byte_length(page_size_);
}

// Takes no state lock, so readers can call it while the writer allocates; the file's length comes
// from the atomic `layout_len_`.
Result<void, StorageError> PageManager::check_page_in_file(const PageNumber& p) const noexcept {
  // The order is tested first because it bounds the shift after it. The second test keeps the
  // block within its region, since an index that is too large would otherwise yield an offset in
  // the next region. The third catches a block past the end of a shorter last region.
  const bool inside = p.page_order <= kMaxOrder &&
                      ((static_cast<std::uint64_t>(p.page_index) + 1) << p.page_order) <= region_max_pages_ &&
                      page_offset(p) + p.byte_length(page_size_) <= layout_len_.load();
  if (inside) return {};
  return unexpected(StorageError::corrupted(fmt::format("Page {} lies outside the file", p.to_string())));
}

// The bounds check comes before the offset is used, so a page number from a damaged page ends as
// an error and not as a read elsewhere in the file.
Result<PageRef, StorageError> PageManager::get_page(const PageNumber& page, PageHint hint) noexcept {
  if (auto ok = check_page_in_file(page); !ok) return unexpected(std::move(ok.error()));
  auto buffer = storage_.read(page_offset(page), page.byte_length(page_size_), hint);
  if (!buffer) return unexpected(std::move(buffer.error()));
  return PageRef(std::move(*buffer), page);
}

Result<void, StorageError> PageManager::read_page_uncached(const PageNumber& page,
                                                           std::vector<std::uint8_t>& out) noexcept {
  if (auto ok = check_page_in_file(page); !ok) return unexpected(std::move(ok.error()));
  out.resize(page.byte_length(page_size_));
  return storage_.read_into(page_offset(page), out);
}

Result<PageMut, StorageError> PageManager::get_page_mut(const PageNumber& page) noexcept {
  if (auto ok = check_page_in_file(page); !ok) return unexpected(std::move(ok.error()));
  // `false` asks for the page's present bytes, unlike `allocate`, which passes `true` for a page
  // whose old content does not matter.
  auto mut = storage_.write(page_offset(page), page.byte_length(page_size_), false);
  if (!mut) return mut;
  // The handle comes back knowing only its file offset, so the page number is filled in here.
  mut->set_page_number(page);
  return mut;
}

// Needs `state_mutex_` held. Disk goes first: the file is lengthened and synced, and only then do
// the allocators, the header and the published length follow. On a failure they keep the old
// layout while the file's length may have changed, hence `needs_recovery_`.
Result<void, StorageError> PageManager::grow(State& state, std::uint8_t order) noexcept {
  const DatabaseLayout current = state.header.layout();
  const std::uint64_t p = page_size_;
  const std::uint64_t m = current.full_region_layout().num_pages();
  const std::uint64_t f = current.num_full_regions();
  const std::uint64_t t = current.trailing_region_layout() ? current.trailing_region_layout()->num_pages() : 0;
  const std::uint64_t request = p << order;
  std::uint64_t desired;
  // With full regions present, growth fills up the last region, or adds one when there is no
  // partial region. If the pages so gained are not more than twice the request, a further region
  // is added, as an aligned block may not fit. With m = 1024, t = 900 and f = 1, an order 5
  // request (64 < 124) gives 2 regions, an order 6 request (128 >= 124) gives 3.
  if (f > 0) {
    desired = (t > 0 && 2 * request >= (m - t) * p) ? (f + 2) * m * p : (f + 1) * m * p;
  } else {
    // A single partial region doubles, or gains twice the request if that is more, because a run
    // of 2n pages contains an aligned block of n. From 16 pages, an order 3 request gives 32 pages
    // and an order 4 request gives 48.
    desired = std::max(2 * t * p, t * p + 2 * request);
  }
  const DatabaseLayout grown =
      DatabaseLayout::calculate(desired, static_cast<std::uint32_t>(m), state.header.region_header_pages, page_size_);
  KESTRUNE_ASSERT(grown.len() >= current.len(), "growing the file never shortens it");
  // The growth is made durable before any page in it is written: a commit's header describing the
  // larger layout must never reach the disk while the length change is lost.
  if (auto r = storage_.resize(grown.len()); !r) {
    needs_recovery_.store(true);
    return r;
  }
  if (auto r = storage_.sync_data(); !r) {
    needs_recovery_.store(true);
    return r;
  }
  state.allocators.resize_to(grown);
  state.header.set_layout(grown);
  publish_layout(grown);
  return {};
}

// Looks for a single page from the cursor up to the free tail of the same region; it does not move
// on to other regions. With 100 pages of which the last 40 are free, a cursor at 20 searches pages
// 20 to 59. An empty result is no error: `allocate` falls back to the general search.
std::optional<PageNumber> PageManager::allocate_next_fit(State& state) noexcept {
  // A shrink may have removed the region the cursor points to, so the index is checked before use.
  if (!state.cursor || state.cursor->region >= state.allocators.region_allocators.size()) return std::nullopt;
  BuddyAllocator& alloc = state.allocators.region_allocators[state.cursor->region];
  const std::uint32_t used_end = alloc.len() - alloc.trailing_free_pages();
  const auto index = alloc.next_free_page(state.cursor->page_index, used_end);
  if (!index) return std::nullopt;
  alloc.record_alloc(*index, 0);
  return PageNumber{state.cursor->region, *index, 0};
}

Result<PageMut, StorageError> PageManager::allocate(std::size_t bytes, AllocatedPageTracker& tracker) noexcept {
  const std::uint8_t order = order_for(bytes, page_size_);
  std::unique_lock state_lock(state_mutex_);
  std::optional<PageNumber> page;
  if (order == 0) page = allocate_next_fit(state_);
  if (!page) page = state_.allocators.try_allocate(order);
  if (!page) {
    // An order that the first region cannot hold is refused before `grow`, so an oversized request
    // does not lengthen the file.
    if (order > state_.allocators.region_allocators.front().max_order()) {
      return unexpected(StorageError::value_too_large(bytes));
    }
    if (auto r = grow(state_, order); !r) return unexpected(std::move(r.error()));
    page = state_.allocators.try_allocate(order);
    KESTRUNE_ASSERT(page.has_value(), "an allocation succeeds after the file grew");
  }
  // Set also when the page came from the fallback search or after growth, so the next single page
  // continues beside this one.
  if (order == 0) state_.cursor = Cursor{page->region, page->page_index + 1};
  {
    std::lock_guard lock(allocated_mutex_);
    // Recorded before the buffer is taken: if `write` fails, the caller's tracker does not learn
    // of the page, but a rollback still finds it here and frees it.
    allocated_since_commit_.insert(*page);
  }
  auto mut = storage_.write(page_offset(*page), page->byte_length(page_size_), true);
  state_lock.unlock();
  if (!mut) return mut;
  mut->set_page_number(*page);
  tracker.insert(*page);
  return mut;
}

// The inner scope releases `allocated_mutex_` before `release_page` takes the state mutex; holding
// both here would reverse the lock order and could deadlock against `allocate` or `commit`.
void PageManager::free(const PageNumber& page, AllocatedPageTracker& tracker) noexcept {
  {
    std::lock_guard lock(allocated_mutex_);
    allocated_since_commit_.erase(page);
  }
  release_page(page, tracker);
}

// A page still listed in `allocated_since_commit_` must not be released this way, since a rollback
// would free it a second time. Drop any `PageMut` of the page beforehand, because its destructor
// expects to find the write-buffer entry.
void PageManager::release_page(const PageNumber& page, AllocatedPageTracker& tracker) noexcept {
  tracker.remove(page);
  std::lock_guard lock(state_mutex_);
  // The block is freed and its buffered bytes dropped under one lock. Otherwise the block could be
  // allocated again in between, and the cancel would discard the new owner's write.
  state_.allocators.free(page);
  const std::uint64_t offset = page_offset(page);
  storage_.invalidate_cache(offset, page.byte_length(page_size_));
  storage_.cancel_pending_write(offset);
}

bool PageManager::free_if_uncommitted(const PageNumber& page, AllocatedPageTracker& tracker) noexcept {
  KESTRUNE_ASSERT(tracker.state() != AllocatedPageTracker::State::Closed, "Page tracker is closed");
  bool was_there;
  {
    std::lock_guard lock(allocated_mutex_);
    // The erase is test and removal in one locked step. A count of 0 means the page belongs to an
    // earlier commit, whose tree may still refer to it, so it stays allocated.
    was_there = allocated_since_commit_.erase(page) == 1;
  }
  if (was_there) release_page(page, tracker);
  return was_there;
}

// File growth is not undone: the header keeps the larger layout, and the pages handed out from it
// become free.
void PageManager::rollback_uncommitted_writes() noexcept {
  KESTRUNE_ASSERT(!needs_recovery_.load(), "no rollback once the page manager's state is untrusted");
  std::lock_guard state_lock(state_mutex_);
  std::lock_guard allocated_lock(allocated_mutex_);
  // Going back to the committed cursor makes the next transaction search from where the aborted
  // one began, so the pages freed below are found again.
  state_.cursor = state_.committed_cursor;
  for (const PageNumber& page : allocated_since_commit_) {
    state_.allocators.free(page);
    const std::uint64_t offset = page_offset(page);
    storage_.invalidate_cache(offset, page.byte_length(page_size_));
    storage_.cancel_pending_write(offset);
  }
  allocated_since_commit_.clear();
}

bool PageManager::uncommitted(const PageNumber& page) const noexcept {
  std::lock_guard lock(allocated_mutex_);
  return allocated_since_commit_.count(page) == 1;
}

// Reads the primary slot, which `commit` replaces in memory as its last step, so the roots of a
// commit in progress are not visible here.
std::optional<TreeRoot> PageManager::get_data_root() const noexcept {
  std::lock_guard lock(state_mutex_);
  return state_.header.primary().user_root;
}

std::optional<TreeRoot> PageManager::get_system_root() const noexcept {
  std::lock_guard lock(state_mutex_);
  return state_.header.primary().system_root;
}

// Dropping `mut` on return gives the bytes back to the write buffer. Nothing is durable until a
// flush, and a second call before that flush replaces the first one's bytes.
Result<void, StorageError> PageManager::write_header(const DatabaseHeader& header) noexcept {
  auto mut = storage_.write(0, kDbHeaderSize, true);
  if (!mut) return unexpected(std::move(mut.error()));
  const auto bytes = encode_file_header(header, true);
  std::copy(bytes.begin(), bytes.end(), mut->bytes_mut().begin());
  return {};
}

// Changes the allocators and the header in memory only; truncating the file and publishing the
// shorter length are left to `commit`. Needs `state_mutex_` held.
bool PageManager::shrink(State& state, ShrinkPolicy policy) noexcept {
  const BuddyAllocator& last = state.allocators.region_allocators.back();
  const std::uint32_t trailing = last.trailing_free_pages();
  if (trailing == 0) return false;
  // By default a tail smaller than half the last region stays: of 1000 pages, 499 free ones are
  // left alone.
  if (trailing < last.len() / 2 && policy != ShrinkPolicy::Maximum) return false;
  DatabaseLayout layout = state.header.layout();
  std::uint32_t remove;
  if (layout.num_regions() > 1 && trailing == last.len()) {
    remove = trailing;
  } else if (policy == ShrinkPolicy::Maximum) {
    // Keeps at least one page, which matters when the sole region is entirely free.
    remove = std::min(trailing, last.len() - 1);
  } else {
    // Half the free tail remains as room for later allocations: 600 free pages out of 1000 leave a
    // region of 700. A tail of one page rounds to 0 and nothing happens.
    remove = trailing / 2;
  }
  if (remove == 0) return false;
  const std::uint64_t before = layout.len();
  layout.reduce_last_region(remove);
  // `last` refers into the allocators and must not be used once they are resized.
  state.allocators.resize_to(layout);
  KESTRUNE_ASSERT(layout.len() <= before, "a shrink never lengthens the file");
  state.header.set_layout(layout);
  return true;
}

// Works on a copy of the header and installs it at the end, so readers see the old roots during
// the file writes. With ids 7 in the primary and 6 in the secondary slot, transaction 8 overwrites
// 6 and the flip leaves 8 primary, 7 secondary.
Result<void, StorageError> PageManager::commit(std::optional<TreeRoot> user_root,
                                               std::optional<TreeRoot> system_root, TransactionId transaction_id,
                                               bool two_phase, ShrinkPolicy policy) noexcept {
  // A failed commit or growth left memory and file possibly apart; only a reopen may continue.
  if (needs_recovery_.load()) return unexpected(StorageError::previous_io());
  DatabaseHeader header;
  bool shrunk = false;
  {
    std::lock_guard lock(state_mutex_);
    if (policy != ShrinkPolicy::Never) shrunk = shrink(state_, policy);
    // The exchange stands first so that the pending flag is cleared even when `shrunk` is already
    // true.
    shrunk = std::exchange(truncate_pending_, false) || shrunk;
    header = state_.header;
  }
  const TransactionId previous_secondary = header.secondary().transaction_id;
  header.secondary().transaction_id = transaction_id;
  header.secondary().user_root = user_root;
  header.secondary().system_root = system_root;

  // After a file error it is unknown how much reached the disk, and the allocators may already be
  // trimmed, so further commits are blocked.
  auto fail = [&](StorageError e) -> Result<void, StorageError> {
    needs_recovery_.store(true);
    return unexpected(std::move(e));
  };
  if (auto r = write_header(header); !r) return fail(std::move(r.error()));
  // This flush makes the pages and the new slot durable while the old primary is still in force. A
  // crash before the flip therefore leaves the previous commit intact. Without it, the header
  // written below simply replaces the buffered one.
  if (two_phase) {
    if (auto r = storage_.flush(); !r) return fail(std::move(r.error()));
  }
  header.swap_primary_slot();
  header.two_phase_commit = two_phase;
  if (auto r = write_header(header); !r) return fail(std::move(r.error()));
  if (auto r = storage_.flush(); !r) return fail(std::move(r.error()));
  if (shrunk) {
    // Truncate only once the header describing the smaller layout is durable.
    if (auto r = storage_.resize(header.layout().len()); !r) return fail(std::move(r.error()));
  }

  std::lock_guard state_lock(state_mutex_);
  std::lock_guard allocated_lock(allocated_mutex_);
  // From here on the pages belong to the committed tree, so `free_if_uncommitted` and a rollback
  // leave them alone.
  allocated_since_commit_.clear();
  KESTRUNE_ASSERT(state_.header.secondary().transaction_id == previous_secondary,
                  "nobody changed the header during a commit");
  state_.header = header;
  state_.committed_cursor = state_.cursor;
  publish_layout(header.layout());
  return {};
}

Result<void, StorageError> PageManager::end_repair() noexcept {
  std::lock_guard lock(state_mutex_);
  state_.header.recovery_required = false;
  if (auto r = write_header(state_.header); !r) return r;
  auto flushed = storage_.flush();
  needs_recovery_.store(false);
  return flushed;
}

// Changes the header in memory only. The allocators still describe the other trees, so they have
// to be rebuilt from the new primary's pages.
void PageManager::swap_primary_slot() noexcept {
  std::lock_guard lock(state_mutex_);
  state_.header.swap_primary_slot();
}

// Both cursors refer to positions in the discarded allocators, so they are dropped too.
void PageManager::begin_repair() noexcept {
  std::lock_guard lock(state_mutex_);
  state_.allocators = Allocators(state_.header.layout());
  state_.cursor.reset();
  state_.committed_cursor.reset();
}

// The flag also stays set in `state_.header`, which `commit` copies, so later commits carry it
// until `write_clean_header` or `end_repair` clears it.
Result<void, StorageError> PageManager::mark_in_use() noexcept {
  std::lock_guard lock(state_mutex_);
  state_.header.recovery_required = true;
  if (auto r = write_header(state_.header); !r) return r;
  return storage_.flush();
}

Result<void, StorageError> PageManager::write_clean_header() noexcept {
  std::lock_guard lock(state_mutex_);
  // The buffered pages get a flush of their own before the header changes. In a shared flush, a
  // crash could leave the flag clear while some pages had not arrived.
  if (auto r = storage_.flush(); !r) return r;
  DatabaseHeader clean = state_.header;
  clean.recovery_required = false;
  if (auto r = write_header(clean); !r) return r;
  if (auto r = storage_.flush(); !r) return r;
  // Taken over only after the last flush succeeded, so a failure leaves the flag set in memory as
  // well.
  state_.header = clean;
  return {};
}

Result<void, StorageError> PageManager::mark_page_allocated(const PageNumber& page) noexcept {
  std::lock_guard lock(state_mutex_);
  auto refuse = [&](const char* why) {
    return unexpected(StorageError::corrupted(fmt::format("Page {} {}", page.to_string(), why)));
  };
  if (page.region >= state_.allocators.region_allocators.size()) return refuse("lies outside the file");
  BuddyAllocator& alloc = state_.allocators.region_allocators[page.region];
  // The order is checked before it is used as a shift count, and the end is computed in 64 bits so
  // that a large index from a damaged page cannot wrap around.
  if (page.page_order > alloc.max_order() ||
      ((static_cast<std::uint64_t>(page.page_index) + 1) << page.page_order) > alloc.len()) {
    return refuse("lies outside the file");
  }
  const std::uint32_t first = page.page_index << page.page_order;
  bool free = false;
  // The block is free if it, or a larger block around it, is on record as free. Index 5 at order 1
  // covers pages 10 and 11; the search tries 10-11, then 8-11, then 8-15. If page 11 is already
  // taken, page 10 is free only at order 0, below the search, so the partly used block is refused.
  for (std::uint8_t k = page.page_order; k <= alloc.max_order() && !free; ++k) free = alloc.is_free_block(first, k);
  if (!free) return refuse("is reached twice");
  alloc.record_alloc(page.page_index, page.page_order);
  return {};
}

bool PageManager::is_allocated(const PageNumber& page) const noexcept {
  std::lock_guard lock(state_mutex_);
  if (page.region >= state_.allocators.region_allocators.size()) return false;
  const BuddyAllocator& alloc = state_.allocators.region_allocators[page.region];
  const std::uint64_t first = static_cast<std::uint64_t>(page.page_index) << page.page_order;
  const std::uint64_t end = first + (1ULL << page.page_order);
  if (page.page_order > alloc.max_order() || end > alloc.len()) return false;
  // A single free page within the block is enough for false. Index 3 at order 2 covers pages 12 to
  // 15, so a free page 14 means the block does not count as allocated.
  return !alloc.next_free_page(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)).has_value();
}

bool PageManager::used_two_phase_commit() const noexcept {
  std::lock_guard lock(state_mutex_);
  return state_.header.two_phase_commit;
}

Result<TransactionId, StorageError> PageManager::primary_transaction_id() const noexcept {
  std::lock_guard lock(state_mutex_);
  return state_.header.primary().transaction_id;
}

Result<TransactionId, StorageError> PageManager::last_committed_transaction_id() const noexcept {
  return primary_transaction_id();
}

// `reserve_allocator_state` stores the id of the transaction being committed. If that commit did
// not complete, or a later one did not save the state, the ids differ: 8 in the table against 9 in
// the primary slot gives false. A missing entry is also false, not an error.
Result<bool, StorageError> PageManager::is_valid_allocator_state(AllocatorStateTable& table) noexcept {
  auto value = table.get(AllocatorStateKey::transaction_id());
  if (!value) return unexpected(std::move(value.error()));
  if (!*value || (*value)->size() != 8) return false;
  auto last = last_committed_transaction_id();
  if (!last) return unexpected(std::move(last.error()));
  return detail::load_le<std::uint64_t>((*value)->data()) == last->value;
}

Result<std::uint32_t, StorageError> PageManager::reserve_allocator_state(AllocatorStateTable& table,
                                                                         TransactionId id) noexcept {
  std::uint32_t regions;
  std::vector<std::size_t> lengths;
  std::size_t tracker_len;
  {
    // The lengths are copied and the lock released before the inserts, since an insert that
    // allocates a page takes this non-recursive mutex itself.
    std::lock_guard lock(state_mutex_);
    regions = state_.header.layout().num_regions();
    for (const auto& a : state_.allocators.region_allocators) lengths.push_back(a.serialized_len());
    tracker_len = state_.allocators.region_tracker.serialized_len();
  }
  for (std::uint32_t i = 0; i < regions; ++i) {
    const std::vector<std::uint8_t> zeros(lengths[i], 0);
    if (auto r = table.insert(AllocatorStateKey::for_region(i), zeros); !r) return unexpected(std::move(r.error()));
  }
  const std::vector<std::uint8_t> zeros(tracker_len, 0);
  if (auto r = table.insert(AllocatorStateKey::region_tracker(), zeros); !r) return unexpected(std::move(r.error()));
  std::uint8_t id_bytes[8];
  detail::store_le<std::uint64_t>(id_bytes, id.value);
  if (auto r = table.insert(AllocatorStateKey::transaction_id(), id_bytes); !r) {
    return unexpected(std::move(r.error()));
  }
  return regions;
}

// The state mutex is held throughout, so that the saved bytes describe one moment. The table calls
// made here must therefore not reach `allocate` or anything else that takes this mutex.
Result<bool, StorageError> PageManager::try_save_allocator_state(AllocatorStateTable& table,
                                                                 std::uint32_t regions, ShrinkPolicy policy) noexcept {
  std::lock_guard lock(state_mutex_);
  if (policy != ShrinkPolicy::Never && shrink(state_, policy)) truncate_pending_ = true;
  // If trimming removed a region, say 3 became 2, the placeholders no longer match.
  // `store_allocator_state` then clears the table and reserves again, while `truncate_pending_`
  // stays set for the commit.
  if (state_.header.layout().num_regions() != regions) return false;
  auto put = [&](const AllocatorStateKey& key, const std::vector<std::uint8_t>& bytes) -> Result<bool, StorageError> {
    auto placeholder = table.get(key);
    if (!placeholder) return unexpected(std::move(placeholder.error()));
    if (!*placeholder || (*placeholder)->size() < bytes.size()) return false;
    // Overwriting in place keeps the save from allocating pages, which would change the very state
    // being written.
    if (auto r = table.insert_inplace(key, bytes); !r) return unexpected(std::move(r.error()));
    return true;
  };
  for (std::uint32_t i = 0; i < regions; ++i) {
    // An error and a plain false both end the loop. Records already overwritten do no harm, as the
    // table is emptied before the next try.
    auto ok = put(AllocatorStateKey::for_region(i), state_.allocators.region_allocators[i].to_bytes());
    if (!ok || !*ok) return ok;
  }
  return put(AllocatorStateKey::region_tracker(), state_.allocators.region_tracker.to_bytes());
}

Result<void, StorageError> PageManager::load_allocator_state(AllocatorStateTable& table) noexcept {
  const DatabaseLayout current = layout();
  std::vector<std::vector<std::uint8_t>> records;
  for (std::uint32_t i = 0; i < current.num_regions(); ++i) {
    auto r = table.get(AllocatorStateKey::for_region(i));
    if (!r) return unexpected(std::move(r.error()));
    if (!*r) return unexpected(StorageError::corrupted(fmt::format("Allocator state: region {} is missing", i)));
    records.push_back(std::move(**r));
  }
  // A region the closing commit trimmed away after saving the state.
  auto beyond = table.get(AllocatorStateKey::for_region(current.num_regions()));
  if (!beyond) return unexpected(std::move(beyond.error()));
  if (*beyond) records.push_back(std::move(**beyond));
  auto tracker = table.get(AllocatorStateKey::region_tracker());
  if (!tracker) return unexpected(std::move(tracker.error()));
  if (!*tracker) return unexpected(StorageError::corrupted("Allocator state: region tracker is missing"));
  // The spans only view `records`, which must stay alive and unchanged until decoding is done.
  std::vector<std::span<const std::uint8_t>> spans(records.begin(), records.end());
  // Placeholders are longer than what was written into them; the decoders read only their own bytes.
  auto loaded = Allocators::from_saved(current, spans, **tracker);
  if (!loaded) return unexpected(std::move(loaded.error()));
  // The lock is taken only once decoding has succeeded, so a failure leaves the current allocators
  // and cursors as they were.
  std::lock_guard lock(state_mutex_);
  state_.allocators = std::move(*loaded);
  state_.cursor.reset();
  state_.committed_cursor.reset();
  return {};
}

// Returns a copy, since a reference would be read without the lock while a commit or growth
// changes the header.
DatabaseHeader PageManager::header() const noexcept {
  std::lock_guard lock(state_mutex_);
  return state_.header;
}

DatabaseLayout PageManager::layout() const noexcept {
  std::lock_guard lock(state_mutex_);
  return state_.header.layout();
}

Allocators PageManager::allocators() const noexcept {
  std::lock_guard lock(state_mutex_);
  return state_.allocators;
}

}  // namespace mosk::tree_store::page_store
