#pragma once
// The per-blob files that entities hold open right now. Linux lets a file be unlinked while open, and
// writes then go to an inode nobody will ever find again; so the delete set removes a file only through
// `remove_unless_open`, which leaves a held file in place (the caller keeps it queued for a later
// commit). Checking and unlinking happen under the registry's lock, and so does registering: either the
// entity registers first (the file stays) or the unlink comes first (the entity then creates a new
// file after withdrawing the pending deletions of its hash).

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "corvane_blobs/store/fs/file_system.h"

namespace corvane_blobs::store::fs {

class OpenFileRegistry {
 public:
  // Keeps `path` registered until destroyed (or moved from). Registrations of one path nest.
  class Registration {
   public:
    Registration() = default;
    Registration(OpenFileRegistry* registry, std::string path) : registry_(registry), path_(std::move(path)) {}
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }

   private:
    void release();
    OpenFileRegistry* registry_ = nullptr;
    std::string path_;
  };

  enum class RemoveOutcome { Removed, Deferred, Missing };

  Registration register_open(const std::filesystem::path& path);
  bool is_open(const std::filesystem::path& path) const;

  // Unlinks `path` unless a registration holds it. A missing file is `Missing`, not an error.
  IoResult<RemoveOutcome> remove_unless_open(FileSystem& fs, const std::filesystem::path& path);

 private:
  void unregister(const std::string& path);

  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> open_;  // guarded by mutex_
};

}  // namespace corvane_blobs::store::fs
