/*
 * Collects file deletions during a metadata transaction and carries them out at commit. Marks go
 * into pending_; a keep erases them there at once but only notes the pair in kept_, so deferred_
 * stays as it was if the transaction is cleared instead. Commit applies kept_ to deferred_,
 * retries what is left together with pending_, and refills deferred_ with the files that are still
 * open.
 */
#include "corvane_blobs/store/fs/delete_set.h"

#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

namespace {
// The one users' log filters name, kept although it differs from the folder (store::fs).
constexpr const char* kDeleteSetTarget = "corvane_blobs::store::fs::delete_set";
}

const char* blob_file_part_name(BlobFilePart part) {
  switch (part) {
    case BlobFilePart::Outboard:
      return "Outboard";
    case BlobFilePart::Data:
      return "Data";
    case BlobFilePart::Sizes:
      return "Sizes";
    case BlobFilePart::Bitfield:
      return "Bitfield";
  }
  return "?";
}

DeleteSet::Tx DeleteSet::begin_write() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  kept_.clear();
  return Tx(this);
}

void DeleteSet::Tx::delete_parts(const Hash& hash, std::span<const BlobFilePart> parts) {
  std::lock_guard lock(set_->mutex_);
  for (auto part : parts) set_->pending_.emplace(hash, part);
}

void DeleteSet::Tx::keep_files_of(const Hash& hash, std::span<const BlobFilePart> named) {
  std::lock_guard lock(set_->mutex_);
  for (auto part : named) {
    const Pair pair{hash, part};
    set_->pending_.erase(pair);
    // Most writes of a batch name files already kept: insert (unlike emplace) makes no node for them.
    set_->kept_.insert(pair);
  }
}

void DeleteSet::protect(const Hash& hash, std::span<const BlobFilePart> parts) {
  std::lock_guard lock(mutex_);
  for (auto part : parts) {
    pending_.erase({hash, part});
    deferred_.erase({hash, part});
  }
}

void DeleteSet::clear() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  kept_.clear();
}

void DeleteSet::commit() {
  std::lock_guard lock(mutex_);
  // Must run before the merge, which mixes old deferrals with this batch's marks. Only deferred_
  // is filtered: a pair kept and then marked again in the same batch sits in both kept_ and
  // pending_, and is still deleted.
  for (const auto& pair : kept_) deferred_.erase(pair);
  kept_.clear();
  pending_.merge(deferred_);
  // merge leaves behind any pair that pending_ already held; without this clear, such a pair would
  // be tried again at the next commit even if its file is removed now.
  deferred_.clear();
  for (const auto& [hash, part] : pending_) {
    KESTRUNE_DEBUG(kDeleteSetTarget, "deleting " + std::string(blob_file_part_name(part)) + " for " + hash.to_hex());
    auto path = paths_.file_path(part, hash);
    auto outcome = open_files_->remove_unless_open(*fs_, path);
    if (!outcome) {
      KESTRUNE_WARN(kDeleteSetTarget, "failed to delete " + std::string(blob_file_part_name(part)) + " " + path.string() + ": " +
                                 outcome.error().message());
      // The pair does not enter deferred_, so a failed removal is not retried unless a later
      // transaction marks it again.
      continue;
    }
    if (*outcome == OpenFileRegistry::RemoveOutcome::Deferred) {
      KESTRUNE_DEBUG(kDeleteSetTarget, "deferring " + std::string(blob_file_part_name(part)) + " for " + hash.to_hex() +
                                  ": the file is still open");
      deferred_.emplace(hash, part);
    }
  }
  pending_.clear();
}

std::vector<DeleteSet::Pair> DeleteSet::pending() const {
  std::lock_guard lock(mutex_);
  return {pending_.begin(), pending_.end()};
}

std::vector<DeleteSet::Pair> DeleteSet::deferred() const {
  std::lock_guard lock(mutex_);
  return {deferred_.begin(), deferred_.end()};
}

}  // namespace corvane_blobs::store::fs
