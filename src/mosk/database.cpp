#include "mosk/database.h"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mosk/tree_store/savepoint.h"
#include "mosk/tree_store/system_table.h"
#include "mosk/tree_store/table_tree.h"
#include "mosk/tree_store/page_store/header.h"
#include "mosk/tree_store/page_store/layout.h"
#include "mosk/tree_store/page_store/region_tracker.h"
#include "platform/error/assert.h"
#include "platform/log/log.h"

namespace mosk {

using tree_store::Bytes;
using tree_store::page_store::AllocatedPageTracker;
using tree_store::page_store::DatabaseHeader;
using tree_store::page_store::DatabaseLayout;
using tree_store::page_store::kDbHeaderSize;
using tree_store::page_store::kMagicNumber;
using tree_store::page_store::PageManager;
using tree_store::page_store::PageNumber;
using tree_store::page_store::RegionTracker;
using tree_store::page_store::ShrinkPolicy;
using tree_store::page_store::TreeRoot;
using tree_store::page_store::decode_file_header;
using tree_store::page_store::encode_file_header;
using tree_store::page_store::pick_primary_slot;

void ignore_repair_progress(RepairProgress&) {}

namespace {

constexpr std::uint64_t kMaxPagesPerRegion = 1ULL << 20;
constexpr std::uint64_t kMinDesiredUsableBytes = 1ULL << 20;
constexpr std::uint32_t kTrackerRegionsForSizing = 1000;

bool all_zero(Bytes bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

StorageError invalid_data(const char* why) {
  return StorageError::io(IoError(platform::error::IoKind::InvalidData, why));
}

// Steps before the page manager exists run on the bare backend: a failure there ends the open, and
// the backend goes with it.
Result<void, StorageError> write_and_sync(StorageBackend& file, std::uint64_t offset, Bytes bytes) {
  if (auto r = file.write(offset, bytes); !r) return unexpected(StorageError::io(std::move(r.error())));
  if (auto r = file.sync_data(); !r) return unexpected(StorageError::io(std::move(r.error())));
  return {};
}

// The geometry a new file gets; also what an interrupted creation must have left behind.
DatabaseLayout initial_layout(std::uint32_t page_size, std::uint64_t region_size) {
  const std::uint64_t tracker_bytes = RegionTracker(kTrackerRegionsForSizing).serialized_len();
  const std::uint64_t tracker_pages = (tracker_bytes + page_size - 1) / page_size;
  const std::uint64_t desired =
      std::max<std::uint64_t>(kMinDesiredUsableBytes, 10ULL * page_size) + tracker_pages * page_size;
  return DatabaseLayout::calculate(desired, static_cast<std::uint32_t>(region_size / page_size), 0, page_size);
}

DatabaseHeader initial_header(const DatabaseLayout& layout) {
  DatabaseHeader header = DatabaseHeader::create(layout, TransactionId{0});
  header.two_phase_commit = true;
  header.recovery_required = false;
  return header;
}

// A new database: size the file, then write the header twice, first without the magic. A crash
// before the second write leaves a file that `is_interrupted_creation` recognises.
Result<void, StorageError> create_database(StorageBackend& file, std::uint64_t file_len, std::uint32_t page_size,
                                           std::uint64_t region_size) {
  const DatabaseLayout layout = initial_layout(page_size, region_size);
  if (file_len < layout.len()) {
    if (auto r = file.set_len(layout.len()); !r) return unexpected(StorageError::io(std::move(r.error())));
  }
  const DatabaseHeader header = initial_header(layout);
  const auto without_magic = encode_file_header(header, false);
  if (auto r = write_and_sync(file, 0, without_magic); !r) return r;
  const auto with_magic = encode_file_header(header, true);
  return write_and_sync(file, 0, with_magic);
}

// Whether the file is what a creation with these parameters leaves before it writes the magic:
// exactly its first header (over at most the new file's length), or nothing at all: the new file's
// length and every byte zero. A zero header over anything else is a damaged database, and
// initialising it would wipe it.
Result<bool, StorageError> is_interrupted_creation(StorageBackend& file, std::uint64_t file_len, Bytes head,
                                                   std::uint32_t page_size, std::uint64_t region_size) {
  if (head.size() < kDbHeaderSize) return false;
  const Bytes header = head.first(kDbHeaderSize);
  const DatabaseLayout layout = initial_layout(page_size, region_size);
  const auto expected = encode_file_header(initial_header(layout), false);
  if (std::equal(header.begin(), header.end(), expected.begin(), expected.end())) return file_len <= layout.len();
  if (!all_zero(header) || file_len != layout.len()) return false;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (std::uint64_t at = kDbHeaderSize; at < file_len; at += chunk.size()) {
    chunk.resize(std::min<std::uint64_t>(chunk.size(), file_len - at));
    if (auto r = file.read(at, chunk); !r) return unexpected(StorageError::io(std::move(r.error())));
    if (!all_zero(chunk)) return false;
  }
  return true;
}

// Whether the pages that the latest commit's catalogues and the saved state's own tree use, and every
// table's root page, are allocated in the loaded state: a cheap sign that it does not hand out a page
// in use. A damaged catalogue (`Corrupted`) is a doubt too.
Result<bool, StorageError> loaded_state_holds_what_is_used(PageManager& pages, const TreeRoot& state_root) {
  bool held = true;
  const auto check = [&](const PageNumber& p) -> Result<void, StorageError> {
    held = held && pages.is_allocated(p);
    return {};
  };
  std::vector<PageNumber> state_pages;
  auto walked = tree_store::collect_tree_pages(pages, state_root.page_number, tree_store::kAllocatorStateSpec,
                                               state_pages);
  for (const auto& root : {pages.get_data_root(), pages.get_system_root()}) {
    if (!walked) break;
    walked = tree_store::visit_catalogue_and_table_roots(pages, root, check);
  }
  if (!walked) {
    if (walked.error().kind() == StorageErrorKind::Corrupted) return false;
    return unexpected(std::move(walked.error()));
  }
  for (const PageNumber& p : state_pages) held = held && pages.is_allocated(p);
  return held;
}

// Open's quick path: true when the saved allocator state belongs to the last commit and now
// replaces the (fresh) allocators. The state is derived data read from the file, so it is trusted
// only when the system side matches its checksums (the system catalogue and its tables: the saved
// state and the page lists that later commits release, a few pages), its records decode and fit the
// file, its free blocks do not overlap, and everything the catalogues use is allocated in it. Any
// doubt falls back to the repair, which rebuilds the allocators from the trees; stored bytes never
// reach an assertion.
Result<bool, StorageError> load_saved_allocators(PageManager& pages) {
  if (!pages.used_two_phase_commit()) return false;
  const auto doubt = [](const char* why) {
    KESTRUNE_WARN("mosk", "the saved allocator state is not trusted; repairing", {"reason", why});
    return false;
  };
  const std::optional<TreeRoot> system_root = pages.get_system_root();
  if (!system_root) return false;
  // The system side: its catalogue, the saved state and the page lists that later commits release.
  auto system_sound = tree_store::verify_catalogue_checksums(pages, system_root);
  if (!system_sound) {
    if (system_sound.error().kind() != StorageErrorKind::Corrupted) return unexpected(std::move(system_sound.error()));
    return doubt("a system table record is damaged");
  }
  if (!*system_sound) return doubt("a system table does not match its checksum");
  // The user side's catalogue: one flipped bit there renames a table, points it at another's tree or
  // changes its length, and nothing later would notice. The tables it lists are not read here: that
  // would make every open as slow as a repair.
  auto user_sound = tree_store::verify_catalogue_tree_checksums(pages, pages.get_data_root());
  if (!user_sound) {
    if (user_sound.error().kind() != StorageErrorKind::Corrupted) return unexpected(std::move(user_sound.error()));
    return doubt("a user table record is damaged");
  }
  if (!*user_sound) return doubt("the user table catalogue does not match its checksum");
  // The catalogue verified, so a record of the wrong shape is no torn write: it ends the open.
  auto saved = tree_store::SavedAllocatorState::open(pages, system_root);
  if (!saved) return unexpected(std::move(saved.error()));
  if (!*saved) return false;
  tree_store::SavedAllocatorState& table = **saved;
  if (!table.root()) return false;
  auto valid = pages.is_valid_allocator_state(table);
  if (!valid) return unexpected(std::move(valid.error()));
  if (!*valid) return false;
  if (auto loaded = pages.load_allocator_state(table); !loaded) {
    if (loaded.error().kind() != StorageErrorKind::Corrupted) return unexpected(std::move(loaded.error()));
    KESTRUNE_WARN("mosk", "saved allocator state does not fit the file; repairing",
                  {"error", loaded.error().message()});
    return false;
  }
  auto held = loaded_state_holds_what_is_used(pages, *table.root());
  if (!held) return unexpected(std::move(held.error()));
  if (!*held) return doubt("the saved state frees a page in use");
  pages.clear_needs_recovery();
  return true;
}

// Fresh allocators, then every page the primary slot's trees reach marked allocated while their
// checksums are checked (one read per page). A damaged page (a root or child outside the file, an
// unsound page) is a failed verification, as a checksum mismatch is: the other slot may still hold.
Result<bool, StorageError> primary_verifies_and_marks(PageManager& pages) {
  pages.begin_repair();
  return tree_store::verify_and_mark_primary(pages, tree_store::kAllocatorState);
}

// The repair leaves the saved allocator state out of what it verifies and marks: it is derived data
// that the repair rebuilds, and a damaged record must never make a file unopenable. Its pages are
// therefore free now, so its record leaves the system catalogue without them being given back. Returns
// the system root for the repair's commit; `replaced` receives the catalogue pages the change
// replaced, which are free once that commit is durable.
Result<std::optional<TreeRoot>, StorageError> drop_saved_allocator_state(PageManager& pages,
                                                                        std::vector<PageNumber>& replaced) {
  const std::optional<TreeRoot> root = pages.get_system_root();
  if (!root) return root;
  auto state = std::make_shared<tree_store::WriteState>();
  state->allocated.tracker = AllocatedPageTracker::ignoring();
  tree_store::TableTree catalogue(root, pages, state);
  auto forgot = catalogue.forget_table(tree_store::kAllocatorState);
  if (!forgot) return unexpected(std::move(forgot.error()));
  if (!*forgot) return root;
  auto changed = catalogue.finalize_dirty_checksums();
  if (!changed) return unexpected(std::move(changed.error()));
  std::lock_guard lock(state->freed_mutex);
  replaced = std::move(state->freed_pages);
  return *changed;
}

Result<void, DatabaseError> report(const RepairCallback& callback, double progress) {
  RepairProgress p{progress, false};
  callback(p);
  if (p.aborted) return unexpected(DatabaseError::repair_aborted());
  return {};
}

Result<void, DatabaseError> repair(PageManager& pages, const RepairCallback& callback) {
  if (auto r = report(callback, 0.0); !r) return r;
  // One pass per slot: the allocators are rebuilt from the pages while they are verified.
  auto verified = primary_verifies_and_marks(pages);
  if (!verified) return unexpected(DatabaseError(std::move(verified.error())));
  if (!*verified) {
    if (pages.used_two_phase_commit()) {
      return unexpected(DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    }
    if (auto r = report(callback, 0.3); !r) return r;
    pages.swap_primary_slot();
    pages.storage().invalidate_cache_all();
    auto again = primary_verifies_and_marks(pages);
    if (!again) return unexpected(DatabaseError(std::move(again.error())));
    if (!*again) {
      return unexpected(DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
  }
  if (auto r = report(callback, 0.6); !r) return r;
  if (auto r = report(callback, 0.9); !r) return r;
  // Pages freed by commits that a reader may still have needed stay allocated until a commit releases them.
  for (const std::string* name : {&tree_store::kDataPagesUnreachable, &tree_store::kSystemPagesUnreachable}) {
    if (auto r = tree_store::mark_unreachable_pages_allocated(pages, pages.get_system_root(), *name); !r) {
      return unexpected(DatabaseError(std::move(r.error())));
    }
  }
  if (auto r = pages.end_repair(); !r) return unexpected(DatabaseError(std::move(r.error())));
  pages.storage().invalidate_cache_all();
  auto last = pages.last_committed_transaction_id();
  if (!last) return unexpected(DatabaseError(std::move(last.error())));
  std::vector<PageNumber> replaced;
  auto system_root = drop_saved_allocator_state(pages, replaced);
  if (!system_root) return unexpected(DatabaseError(std::move(system_root.error())));
  if (auto r = pages.commit(pages.get_data_root(), *system_root, last->next(), true, ShrinkPolicy::Never); !r) {
    return unexpected(DatabaseError(std::move(r.error())));
  }
  // No reader exists yet: the catalogue pages the drop replaced can go at once.
  AllocatedPageTracker ignoring = AllocatedPageTracker::ignoring();
  for (const PageNumber& p : replaced) pages.free(p, ignoring);
  return {};
}

}  // namespace

Result<std::unique_ptr<Database>, DatabaseError> open_database(std::unique_ptr<StorageBackend> backend,
                                                              bool allow_initialize, std::uint32_t page_size,
                                                              std::optional<std::uint64_t> region_size,
                                                              std::uint64_t cache_size,
                                                              const RepairCallback& repair_callback) {
  KESTRUNE_ASSERT(std::has_single_bit(page_size) && page_size >= kDbHeaderSize,
                  "the page size is a power of two of at least the header's size");
  const std::uint64_t region = std::min<std::uint64_t>(region_size.value_or(kDefaultRegionSize),
                                                        static_cast<std::uint64_t>(page_size) * kMaxPagesPerRegion);
  KESTRUNE_ASSERT(std::has_single_bit(region) && region >= page_size, "the region size is a power of two");

  auto storage_error = [](StorageError e) { return unexpected(DatabaseError(std::move(e))); };
  auto length = backend->len();
  if (!length) return storage_error(StorageError::io(std::move(length.error())));
  std::uint64_t file_len = *length;

  // Classify the file.
  bool create = false;
  if (file_len == 0) {
    if (!allow_initialize) return storage_error(invalid_data("the database file is empty"));
    create = true;
  } else if (file_len < kMagicNumber.size()) {
    return storage_error(invalid_data("the database file is too short"));
  } else {
    std::vector<std::uint8_t> head(std::min<std::uint64_t>(file_len, kDbHeaderSize));
    if (auto r = backend->read(0, head); !r) return storage_error(StorageError::io(std::move(r.error())));
    if (!std::equal(kMagicNumber.begin(), kMagicNumber.end(), head.begin())) {
      auto interrupted = is_interrupted_creation(*backend, file_len, head, page_size, region);
      if (!interrupted) return storage_error(std::move(interrupted.error()));
      if (!*interrupted && head.size() == kDbHeaderSize && all_zero(head)) {
        return storage_error(StorageError::corrupted(
            "The file's header reads as zero but the file holds more than an interrupted creation"));
      }
      if (!allow_initialize || !*interrupted) {
        return storage_error(invalid_data("not a database file (wrong magic)"));
      }
      KESTRUNE_INFO("mosk", "database creation was interrupted; initialising the file again");
      create = true;
    } else if (file_len < kDbHeaderSize) {
      return storage_error(StorageError::corrupted("The file is shorter than its header"));
    }
  }
  if (create) {
    if (auto r = create_database(*backend, file_len, page_size, region); !r) return storage_error(std::move(r.error()));
    auto len_now = backend->len();
    if (!len_now) return storage_error(StorageError::io(std::move(len_now.error())));
    file_len = *len_now;
  }

  // Read and check the header.
  std::array<std::uint8_t, kDbHeaderSize> bytes{};
  if (auto r = backend->read(0, bytes); !r) return storage_error(StorageError::io(std::move(r.error())));
  auto decoded = decode_file_header(bytes);
  if (!decoded) return unexpected(std::move(decoded.error()));
  auto [header, repair_info] = std::move(*decoded);
  if (header.page_size != page_size) {
    return storage_error(StorageError::corrupted(
        fmt::format("The file's page size is {}, not the requested {}", header.page_size, page_size)));
  }
  if (file_len < header.layout().len()) {
    return storage_error(StorageError::corrupted(
        fmt::format("The file is {} bytes long, shorter than its layout of {} bytes", file_len, header.layout().len())));
  }

  // Recovery decision. A clean file whose primary slot fails its checksum is recovered too: its roots
  // are not to be trusted, and the slot choice decides whether the other slot may stand in.
  const bool needs_recovery =
      header.recovery_required || file_len != header.layout().len() || repair_info.primary_corrupted;
  if (needs_recovery) {
    const DatabaseLayout actual = DatabaseLayout::recalculate_unchecked(file_len, header.region_header_pages,
                                                                       header.region_max_data_pages, page_size);
    if (actual.num_regions() == 0 || actual.len() != file_len) {
      return storage_error(StorageError::corrupted(
          fmt::format("The file's length {} is not one its geometry can have", file_len)));
    }
    header.set_layout(actual);
    auto picked = pick_primary_slot(header, repair_info);
    if (!picked) return storage_error(std::move(picked.error()));
    const auto fixed = encode_file_header(header, true);
    if (auto r = write_and_sync(*backend, 0, fixed); !r) return storage_error(std::move(r.error()));
  }
  if (header.layout().len() != file_len) {
    return storage_error(StorageError::corrupted("The file's length does not match its layout"));
  }

  auto pages = std::make_shared<PageManager>(std::move(backend), header, cache_size, needs_recovery);
  // From here on the page manager owns the backend; a failure closes it (and releases the lock).
  auto fail = [&](DatabaseError e) -> Result<std::unique_ptr<Database>, DatabaseError> {
    (void)pages->storage().close();
    return unexpected(std::move(e));
  };

  auto quick = load_saved_allocators(*pages);
  if (!quick) return fail(std::move(quick.error()));
  if (!*quick) {
    KESTRUNE_INFO("mosk", "repairing the database", {"needs_recovery", needs_recovery});
    if (auto r = repair(*pages, repair_callback); !r) return fail(std::move(r.error()));
  }

  if (auto r = pages->mark_in_use(); !r) return fail(std::move(r.error()));
  auto last = pages->last_committed_transaction_id();
  if (!last) return fail(std::move(last.error()));
  auto tracker = std::make_shared<TransactionTracker>(last->next());
  // Savepoints the file keeps: their states stay readable (no page of theirs is reused) while open.
  if (auto r = tree_store::load_persistent_savepoints(pages, tracker); !r) return fail(std::move(r.error()));
  return std::make_unique<Database>(std::move(pages), std::move(tracker));
}

Database::~Database() {
  const bool unwinding = std::uncaught_exceptions() != 0;
  PageManager& pages = *page_manager_;
  if (!unwinding && !pages.needs_recovery()) {
    KESTRUNE_DEBUG("mosk", "closing the database");
    // The last commit (it waits for a live write transaction to end) trims the file and saves the
    // allocator state, which lets the next open skip the repair. After a failed commit the state is
    // not trusted, so neither it nor the clean header is written.
    if (auto last = begin_write(); last) {
      (*last)->set_shrink_policy(ShrinkPolicy::Maximum);
      (*last)->set_quick_repair(true);
      if (auto r = (*last)->commit(); !r) {
        KESTRUNE_WARN("mosk", "closing: the last commit failed; the next open repairs", {"error", r.error().message()});
      }
    }
    if (!pages.needs_recovery()) {
      if (auto r = pages.write_clean_header(); !r) {
        KESTRUNE_WARN("mosk", "closing: the header was not rewritten; the next open repairs",
                      {"error", r.error().message()});
      }
    }
  }
  (void)pages.storage().close();
}

}  // namespace mosk
