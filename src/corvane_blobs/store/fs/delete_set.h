#pragma once
// Files that a metadata write transaction dropped, deleted only once that transaction has committed.
//
// The metadata actor opens one `DeleteSet::Tx` per write batch; its commands mark (hash, part) pairs
// with `Tx::delete_parts`. After the batch commits, `DeleteSet::commit` deletes them in (hash, part)
// order; a batch that does not commit ends with `clear` and deletes nothing. Entities call `protect`
// before they create or move a blob's files, withdrawing pending deletions of those files.
//
// A file that an entity still holds open (registered in the `OpenFileRegistry`) is not unlinked:
// writes would go on into an inode nobody can find. Its pair is kept as deferred and retried at every
// later commit until the file is closed; a later `protect` of the pair, or a write of a new entry state
// that names the file (`Tx::keep_files_of`), withdraws it, since the file is then referenced again.
// The same write withdraws the deletions of those files that an earlier command of its own batch
// queued (a Delete followed by the entity's next Update in one batch): the row that commits names
// them. A later command of the batch may queue them again.
//
// Every operation holds one mutex for its whole duration; `commit` holds it while it deletes, so a
// concurrent `protect` comes either before the commit (the file survives) or after its deletions.

#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "corvane_blobs/store/fs/file_system.h"
#include "corvane_blobs/store/fs/open_file_registry.h"
#include "corvane_blobs/store/fs/options.h"

namespace corvane_blobs::store::fs {

// "Outboard", "Data", "Sizes", "Bitfield".
const char* blob_file_part_name(BlobFilePart part);

class DeleteSet {
 public:
  using Pair = std::pair<Hash, BlobFilePart>;

  // `fs` and `open_files` must outlive the set.
  DeleteSet(PathOptions paths, FileSystem& fs, OpenFileRegistry& open_files)
      : paths_(std::move(paths)), fs_(&fs), open_files_(&open_files) {}

  // The delete set's side of one metadata write transaction. Destroying it without `commit` clears
  // the pending pairs.
  class Tx {
   public:
    Tx(Tx&& other) noexcept : set_(std::exchange(other.set_, nullptr)) {}
    Tx& operator=(Tx&&) = delete;
    ~Tx() {
      if (set_ != nullptr) set_->clear();
    }
    // Marks every part of `parts` for `hash`, under one hold of the lock.
    void delete_parts(const Hash& hash, std::span<const BlobFilePart> parts);
    void delete_parts(const Hash& hash, std::initializer_list<BlobFilePart> parts) {
      delete_parts(hash, std::span<const BlobFilePart>(parts.begin(), parts.size()));
    }
    // A new entry state of `hash` that refers to the files `named` is being written: their
    // deletions queued so far in this transaction are withdrawn now, and if the transaction commits,
    // their deletions deferred by earlier commits no longer apply.
    void keep_files_of(const Hash& hash, std::span<const BlobFilePart> named);
    void keep_files_of(const Hash& hash, std::initializer_list<BlobFilePart> named) {
      keep_files_of(hash, std::span<const BlobFilePart>(named.begin(), named.size()));
    }
    // After the metadata commit succeeded: deletes the pending files and ends the transaction.
    void commit() && {
      std::exchange(set_, nullptr)->commit();
    }
    // Ends the transaction deleting nothing.
    void clear() && {
      std::exchange(set_, nullptr)->clear();
    }

   private:
    friend class DeleteSet;
    explicit Tx(DeleteSet* set) : set_(set) {}
    DeleteSet* set_;
  };

  // Starts the delete set's transaction; the set is empty of pending pairs.
  Tx begin_write();
  // Withdraws the pending and deferred deletion of each (hash, part); callable at any time.
  void protect(const Hash& hash, std::span<const BlobFilePart> parts);
  void protect(const Hash& hash, std::initializer_list<BlobFilePart> parts) {
    protect(hash, std::span<const BlobFilePart>(parts.begin(), parts.size()));
  }

  std::vector<Pair> pending() const;
  std::vector<Pair> deferred() const;

 private:
  void commit();
  void clear();

  PathOptions paths_;
  FileSystem* fs_;
  OpenFileRegistry* open_files_;
  mutable std::mutex mutex_;
  std::set<Pair> pending_;   // guarded by mutex_
  std::set<Pair> deferred_;  // guarded by mutex_: committed deletions of files that were open
  std::set<Pair> kept_;      // guarded by mutex_: deferred deletions this transaction cancels
};

}  // namespace corvane_blobs::store::fs
