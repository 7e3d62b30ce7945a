#pragma once
// The narrow file interface of the per-blob code. Every byte of a blob's files is read and written
// through it, so tests can run the store on files that fail at a chosen operation or record the order
// of writes and syncs. `real_file_system()` is the operating system's.
//
// A `BlobFile` may be read from several threads at once; writes, length changes and syncs come from
// one writer at a time (the blob's entity holds its handle's write lock).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::store::fs {

template <class T>
using IoResult = platform::error::Result<T, platform::error::IoError>;

enum class FileType : std::uint8_t { Regular, Directory, Symlink, Other };

// What the system says of a file: enough to tell whether it is the same file in the same state as when
// it was last asked (`same_state`).
struct FileMetadata {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
  std::int64_t changed_ns = 0;   // status change time, nanoseconds since the epoch

  // Same file (device, inode) with the same size, modification and change times.
  bool same_state(const FileMetadata& o) const noexcept {
    return device == o.device && inode == o.inode && size == o.size && modified_ns == o.modified_ns &&
           changed_ns == o.changed_ns;
  }
  bool is_regular() const noexcept { return type == FileType::Regular; }
};

class BlobFile {
 public:
  virtual ~BlobFile() = default;
  // Reads up to out.size() bytes at `offset`; 0 at or past the end. May return fewer bytes, and may
  // fail with kind interrupted (callers retry).
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  // Writes some prefix of `data` at `offset`, growing the file; returns how many bytes.
  virtual IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  // Writes some prefix of `parts` laid end to end at `offset`, as write_at does; returns how many
  // bytes. The operating system's file does it in one system call; by default it is write_at of the
  // first part that is not empty (0 when all are).
  virtual IoResult<std::size_t> write_gathered_at(std::uint64_t offset,
                                                  std::span<const std::span<const std::uint8_t>> parts);
  virtual IoResult<std::uint64_t> len() const = 0;
  virtual IoResult<void> set_len(std::uint64_t len) = 0;
  // Every completed write of this file is on stable storage when this returns.
  virtual IoResult<void> sync() = 0;
  // The open file's metadata (links are never involved: it is the file that was opened).
  virtual IoResult<FileMetadata> metadata() const = 0;
  virtual std::string path() const = 0;
};

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool create = false;
  bool truncate = false;
  // The open itself never waits (a FIFO without a writer opens at once); reads of regular files are
  // unaffected. Used to open outside paths whose type is known only after the open.
  bool nonblock = false;

  static OpenOptions read_only() { return {true, false, false, false}; }
  static OpenOptions read_write_create() { return {true, true, true, false}; }
  static OpenOptions read_write() { return {true, true, false, false}; }
  // Write only, created when missing, truncated when present.
  static OpenOptions create_truncate() { return {false, true, true, true}; }
  // Read and write, created when missing, truncated when present.
  static OpenOptions read_write_create_truncate() { return {true, true, true, true}; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual IoResult<std::shared_ptr<BlobFile>> open(const std::filesystem::path& path, OpenOptions options) = 0;
  virtual IoResult<void> remove(const std::filesystem::path& path) = 0;
  virtual IoResult<void> create_dir_all(const std::filesystem::path& path) = 0;
  // Makes the names created in `dir` durable (their directory entries).
  virtual IoResult<void> sync_dir(const std::filesystem::path& dir) = 0;
  // Renames `from` to `to`, replacing a file at `to` in one step. Both on one file system; otherwise
  // fails (kind other, the system's cross-device error as os_error()).
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Makes `target` (created when missing, truncated when present) a copy-on-write clone of `source`,
  // sharing its blocks. Fails where the file system cannot clone between the two (kind unsupported or
  // other; across file systems too); a target the call created stays, empty. No data is copied here.
  virtual IoResult<void> clone_file(const std::filesystem::path& source, const std::filesystem::path& target) = 0;
  // Metadata of the file at `path`, of a symbolic link's target with `follow_links`, else of the link.
  virtual IoResult<FileMetadata> metadata(const std::filesystem::path& path, bool follow_links) = 0;
};

FileSystem& real_file_system();

// Exact positioned read; retries interrupted reads; meeting the end fails with kind unexpected end of
// file, "failed to fill whole buffer".
IoResult<void> read_exact_at(const BlobFile& file, std::uint64_t offset, std::span<std::uint8_t> out);
// Whole positioned write; retries interrupted writes; a write that makes no progress fails with
// "failed to write whole buffer".
IoResult<void> write_all_at(BlobFile& file, std::uint64_t offset, std::span<const std::uint8_t> data);
// write_all_at of `parts` laid end to end, in as few gathered writes as the file takes.
IoResult<void> write_all_gathered_at(BlobFile& file, std::uint64_t offset,
                                     std::span<const std::span<const std::uint8_t>> parts);
// Up to `n` bytes from offset 0, read in pieces of at most 4096 bytes; shorter at the end of the file.
IoResult<std::vector<std::uint8_t>> read_file_prefix(const BlobFile& file, std::uint64_t n);
// The whole file.
IoResult<std::vector<std::uint8_t>> read_whole(const BlobFile& file);

}  // namespace corvane_blobs::store::fs
