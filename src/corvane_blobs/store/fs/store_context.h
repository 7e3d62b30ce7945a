#pragma once
// The store's shared context: what the main loop, the entity manager, every entity actor and every
// store task share while the store runs. It is made once at start-up and handed around as a
// `std::shared_ptr<StoreContext>`; nothing in it changes afterwards (the handles inside are safe to
// use from any thread).

#include <memory>
#include <span>

#include "corvane_blobs/store/fs/delete_set.h"
#include "corvane_blobs/store/fs/file_system.h"
#include "corvane_blobs/store/fs/internal_command.h"
#include "corvane_blobs/store/fs/meta/meta_actor.h"
#include "corvane_blobs/store/fs/open_file_registry.h"
#include "corvane_blobs/store/fs/options.h"
#include "corvane_blobs/store/fs/trellane_file/blob_storage.h"

namespace corvane_blobs::store::fs {

// The protect handle of a delete set: the per-blob side withdraws pending deletions through it before
// it creates a blob's files again.
class DeleteSetProtect final : public trellane_file::PendingDeletions {
 public:
  explicit DeleteSetProtect(std::shared_ptr<DeleteSet> set) : set_(std::move(set)) {}
  void protect(const Hash& hash, std::span<const BlobFilePart> parts) override { set_->protect(hash, parts); }

 private:
  std::shared_ptr<DeleteSet> set_;
};

struct StoreContext {
  StoreOptions options;
  meta::MetaDb db;
  std::shared_ptr<trellane_file::PendingDeletions> protect;
  // Not owned: the file system outlives the store (the real one is a process-wide object).
  FileSystem* fs = nullptr;
  std::shared_ptr<OpenFileRegistry> open_files;
  // The main loop's internal command channel (capacity 100): `FinishImport` from imports, `ClearScope`
  // from batches. Sends fail once the main loop has begun its exit.
  platform::async::Sender<StoreInternalCommand> internal{nullptr};

  // The context of one blob's storage calls; valid while this context lives.
  trellane_file::StorageContext storage(const Hash& hash) const {
    return trellane_file::StorageContext{options, hash, *fs, *open_files, *protect};
  }
};

}  // namespace corvane_blobs::store::fs
