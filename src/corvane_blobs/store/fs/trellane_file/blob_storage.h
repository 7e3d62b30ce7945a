#pragma once
// The storage state of one blob: in memory while small, in its ".data", ".otrl4" and ".sizes4" files
// once partial beyond the inline limit, complete with its data and outboard as bytes or open files.
// Every operation here runs while the caller holds the blob handle's write lock (blob_file_handle.h).
//
// Durability: batches in file mode are not synced (a crash is recovered by rebuilding the bitfield from
// the outboard); the move from memory to files syncs the three files; a blob becomes `Complete` only
// after the files it keeps (".data", ".otrl4") and the data directory are synced, so a complete entry
// never points at torn or missing data.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "corvane_blobs/store/requests/bitfield.h"
#include "corvane_blobs/store/requests/content_item.h"
#include "corvane_blobs/store/fs/entry_state.h"
#include "corvane_blobs/store/fs/file_system.h"
#include "corvane_blobs/store/fs/open_file_registry.h"
#include "corvane_blobs/store/fs/options.h"
#include "corvane_blobs/store/util/sparse_mem_file.h"

namespace corvane_blobs::store::fs::trellane_file {

inline constexpr const char* kLogTarget = "corvane_blobs::store::fs::trellane_file";

// Withdraws pending deletions of a blob's files before the per-blob side creates them again (the delete
// set implements it, taking its own lock once for all given parts).
class PendingDeletions {
 public:
  virtual ~PendingDeletions() = default;
  virtual void protect(const Hash& hash, std::span<const BlobFilePart> parts) = 0;
};

// What one blob's storage operations need from the store.
struct StorageContext {
  const StoreOptions& options;
  Hash hash;
  FileSystem& fs;
  OpenFileRegistry& open_files;
  PendingDeletions& deletions;
};

using api::blobs::ContentItem;
using api::blobs::LeafItem;
using api::blobs::ParentItem;

// An open writable per-blob file, registered so the delete set leaves it in place while held.
struct HeldFile {
  std::shared_ptr<BlobFile> file;
  OpenFileRegistry::Registration registration;
};

struct SizedFile {
  std::shared_ptr<BlobFile> file;
  std::uint64_t size = 0;
};
using BytesOrFile = std::variant<SharedBytes, SizedFile>;

struct LastSize {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct PartialMemState {
  util::SparseMemFile data;
  util::SparseMemFile outboard;
  LastSize last_size;
  api::blobs::Bitfield bitfield;
};

struct CompleteState {
  BytesOrFile data;
  BytesOrFile outboard;
};

struct PartialFileState {
  api::blobs::Bitfield bitfield;
  HeldFile data;
  HeldFile outboard;
  HeldFile sizes;

  // Opens ".data", ".otrl4", ".sizes4" and takes the present chunks from ".bitfield" (emptying it), or
  // rebuilds them from the data and outboard when that file is missing, stale or damaged. Fails only
  // when one of the three files cannot be opened.
  static IoResult<PartialFileState> load(const StorageContext& ctx);

  // Writes one batch without syncing; consecutive chunk groups, adjacent size slots and adjacent pairs
  // go as one write each. The first failed write ends it (earlier writes stay; the batch's bytes are
  // then partly written).
  IoResult<void> write_batch(std::uint64_t size, std::span<const ContentItem> batch);

  // The complete state of a blob of `size` bytes (consumes the files), synced, with its entry state.
  IoResult<std::pair<CompleteState, EntryState>> into_complete(const StorageContext& ctx, std::uint64_t size) &&;

  // Syncs the three files, then writes the ".bitfield" image (create or truncate) and syncs it.
  IoResult<void> flush_with_bitfield(const StorageContext& ctx, const std::filesystem::path& path);
};

struct Initial {};
struct Loading {};
struct Absent {};
struct Poisoned {};

class BlobStorage {
 public:
  using Value = std::variant<Initial, Loading, Absent, PartialMemState, PartialFileState, CompleteState, Poisoned>;

  BlobStorage() = default;
  template <class T>
  BlobStorage(T state) : value(std::move(state)) {}  // NOLINT: a state converts implicitly

  struct Written;
  // Writes one verified batch; `received` holds the chunks the batch's leaves touch and the announced
  // size. Returns the new state (never `PartialMemState`) and, for a partial or newly complete blob, its
  // entry state for the metadata database. `Initial`, `Loading`, `Complete` and `Poisoned` ignore the
  // batch. On an error the state is lost: the caller keeps `Poisoned`.
  static IoResult<Written> write_batch(BlobStorage state, std::span<const ContentItem> batch,
                                       const api::blobs::Bitfield& received, const StorageContext& ctx);
  // write_batch on this state in place (a partial blob in files is not moved for each batch): this
  // becomes the new state and the entry state is returned. On an error this state is half changed and
  // must be dropped.
  IoResult<std::optional<EntryState>> apply_batch(std::span<const ContentItem> batch,
                                                  const api::blobs::Bitfield& received, const StorageContext& ctx);

  // Absent: empty, size 0; partial: a copy; complete: all chunks with the data length. Not for
  // `Initial`, `Loading`, `Poisoned` (gives empty).
  api::blobs::Bitfield bitfield() const;

  Value value = Initial{};
};

struct BlobStorage::Written {
  BlobStorage state;
  std::optional<EntryState> update;
};

// The size recorded in the last whole slot of ".sizes4"; 0 when it is shorter than one slot.
IoResult<std::uint64_t> read_last_size(const BlobFile& sizes);

// Opens (creating) the blob's data, outboard and sizes files, registered with the open-file registry.
IoResult<std::array<HeldFile, 3>> open_partial_files(const StorageContext& ctx);

// Rebuilds the present chunks of a partial blob from its files: only chunk groups whose bytes check
// out against the outboard and the hash count. Never fails; errors shrink the result.
api::blobs::Bitfield reconstruct_bitfield_from_outboard(const StorageContext& ctx, const BlobFile& data,
                                                        const BlobFile& outboard, const BlobFile& sizes);

}  // namespace corvane_blobs::store::fs::trellane_file
