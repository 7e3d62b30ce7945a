#pragma once
// The storage backend over a real file: positioned reads and writes, ftruncate, fdatasync, and an
// exclusive flock on the whole file for as long as the backend lives.
//
// flock locks belong to the open file description, so a second open of the same file fails whether it
// comes from another process or from this one. Files are opened with O_CLOEXEC: a child that inherited
// the descriptor would otherwise keep the lock after its parent died.

#include <memory>
#include <string>

#include "mosk/error.h"
#include "mosk/storage_backend.h"

namespace mosk {

class FileBackend final : public StorageBackend {
 public:
  // Closes the descriptor (which also drops a lock it still holds).
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  std::string debug() const override;
  Result<std::uint64_t, IoError> len() const override;
  Result<void, IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  Result<void, IoError> set_len(std::uint64_t len) override;
  Result<void, IoError> sync_data() override;
  Result<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  // One pwritev per up to IOV_MAX parts.
  Result<void, IoError> write_gathered(std::uint64_t offset,
                                       std::span<const std::span<const std::uint8_t>> parts) override;
  // Releases the lock when one was taken.
  Result<void, IoError> close() override;

  bool lock_supported() const noexcept { return lock_supported_; }
  int fd() const noexcept { return fd_; }

 private:
  friend Result<std::unique_ptr<FileBackend>, DatabaseError> lock_database_file(int fd, bool read_only);
  FileBackend(bool lock_supported, int fd) : lock_supported_(lock_supported), fd_(fd) {}

  bool lock_supported_;
  int fd_;
};

// Opens (creating when missing) `path` for reading and writing with O_CLOEXEC. The caller passes the
// descriptor to `lock_database_file`, which takes ownership.
Result<int, IoError> open_database_file(const std::string& path);

// Takes ownership of `fd` and locks the whole file without waiting (shared when `read_only`).
// Errors: `DatabaseAlreadyOpen` when another open file holds the lock; `Storage(Io)` for any other
// failure. In both cases `fd` is closed. A file system without locks gives a backend without a lock.
Result<std::unique_ptr<FileBackend>, DatabaseError> lock_database_file(int fd, bool read_only);

}  // namespace mosk
