#pragma once
// A file system over the real one for per-blob storage tests: it logs every mutating operation and
// sync ("open <name>", "write <name>" (a gathered write too), "sync <name>", "sync_dir <dir>", "remove <name>", "set_len
// <name>", "rename <from> <to>", "clone <source> <target>"; names without their directory) and can fail the Nth operation (counting from 0) with kind
// other, "injected fault".

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_blobs/store/fs/file_system.h"

namespace test_support {

class FaultyFileSystem final : public corvane_blobs::store::fs::FileSystem {
 public:
  // Fail the operation with this index (counted over all operations), or none.
  std::optional<std::uint64_t> fail_at;

  using Path = std::filesystem::path;
  template <class T>
  using IoResult = corvane_blobs::store::fs::IoResult<T>;

  IoResult<std::shared_ptr<corvane_blobs::store::fs::BlobFile>> open(const Path& path,
                                                                     corvane_blobs::store::fs::OpenOptions o) override;
  IoResult<void> remove(const Path& path) override;
  IoResult<void> create_dir_all(const Path& path) override;
  IoResult<void> sync_dir(const Path& dir) override;
  IoResult<void> rename(const Path& from, const Path& to) override;
  IoResult<void> clone_file(const Path& source, const Path& target) override;
  // Not logged or counted: it changes nothing.
  IoResult<corvane_blobs::store::fs::FileMetadata> metadata(const Path& path, bool follow_links) override;

  std::vector<std::string> log() const;
  std::uint64_t operations() const;

  // Called by the file wrappers: records `entry`; returns the injected error when this is the failing one.
  std::optional<platform::error::IoError> step(std::string entry);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::uint64_t count_ = 0;
};

}  // namespace test_support
