/*
 * Keeps a count of live registrations for each path and unlinks a file only when its path has
 * none. `register_open` raises the count and returns a guard whose release lowers it again through
 * a plain pointer, so the registry must outlive its guards. Paths are compared as strings, so two
 * spellings of one file count separately.
 */
#include "corvane_blobs/store/fs/open_file_registry.h"

#include "platform/error/assert.h"

namespace corvane_blobs::store::fs {

OpenFileRegistry::Registration& OpenFileRegistry::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = other.registry_;
    path_ = std::move(other.path_);
    // Clearing the source keeps its destructor from lowering the count a second time.
    other.registry_ = nullptr;
  }
  return *this;
}

void OpenFileRegistry::Registration::release() {
  if (registry_ != nullptr) registry_->unregister(path_);
  registry_ = nullptr;
}

OpenFileRegistry::Registration OpenFileRegistry::register_open(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  ++open_[path.string()];
  return Registration(this, path.string());
}

void OpenFileRegistry::unregister(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(path);
  KESTRUNE_ASSERT(it != open_.end(), "every registration is counted once");
  // Entries at zero are erased, so presence in the map means open: two registrations go 2, 1, then
  // gone.
  if (--it->second == 0) open_.erase(it);
}

bool OpenFileRegistry::is_open(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  return open_.count(path.string()) != 0;
}

IoResult<OpenFileRegistry::RemoveOutcome> OpenFileRegistry::remove_unless_open(FileSystem& fs,
                                                                               const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (open_.count(path.string()) != 0) return RemoveOutcome::Deferred;
  auto removed = fs.remove(path);
  if (!removed) {
    if (removed.error().is_not_found()) return RemoveOutcome::Missing;
    return platform::error::unexpected(removed.error());
  }
  return RemoveOutcome::Removed;
}

}  // namespace corvane_blobs::store::fs
