/*
 * Puts the BlobFile and FileSystem interfaces on top of Linux system calls and turns errno into
 * IoError. PosixFileSystem opens paths and hands out PosixFile objects, whose read and write
 * methods make one positioned call each and may transfer less than asked or report an
 * interruption. The free functions at the end add the loops that retry and continue until all is
 * done, and work on any BlobFile. Transfers carry their own offset, so callers sharing a file
 * share no position.
 */
#include "corvane_blobs/store/fs/file_system.h"
#include "corvane_blobs/store/fs/kernel_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <cerrno>
#include <system_error>

namespace corvane_blobs::store::fs {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

namespace {

// A file that is neither regular, directory nor symlink keeps the type a fresh FileMetadata has.
FileMetadata metadata_of(const struct stat& st) {
  FileMetadata m;
  if (S_ISREG(st.st_mode)) {
    m.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    m.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    m.type = FileType::Symlink;
  }
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.device = static_cast<std::uint64_t>(st.st_dev);
  m.inode = static_cast<std::uint64_t>(st.st_ino);
  // Seconds and nanoseconds become one count since the epoch: 2 s and 5 ns give 2000000005. The
  // cast comes first so that the product is computed in 64 bits.
  m.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  m.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return m;
}

// Retries when a signal interrupts the open. The mode 0644 matters when O_CREAT is among the
// flags, and the process umask still applies to it. On failure errno is left for the caller.
int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Owns its descriptor from construction until the destructor closes it. The path is a label for
// error texts and path(); after a rename it still shows the name used at open.
class PosixFile final : public BlobFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }

  // A short count is not an error, and 0 for a non-empty buffer means the end of the file. Use
  // read_exact_at where the whole buffer must be filled.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) return unexpected(IoError::from_errno(errno, "reading " + path_));
    return static_cast<std::size_t>(n);
  }
  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) return unexpected(IoError::from_errno(errno, "writing " + path_));
    return static_cast<std::size_t>(n);
  }
  // Writes the leading non-empty parts back to back from offset, at most kMaxGathered per call.
  // The count returned may end inside a part; write_all_gathered_at goes on from there. 300
  // non-empty parts need at least three calls: 128, 128 and 44.
  IoResult<std::size_t> write_gathered_at(std::uint64_t offset,
                                          std::span<const std::span<const std::uint8_t>> parts) override {
    std::array<iovec, kMaxGathered> iov;
    int count = 0;
    for (std::size_t i = 0; i < parts.size() && count < static_cast<int>(iov.size()); ++i) {
      if (parts[i].empty()) continue;
      iov[static_cast<std::size_t>(count++)] = {const_cast<std::uint8_t*>(parts[i].data()), parts[i].size()};
    }
    if (count == 0) return std::size_t{0};
    const ssize_t n = ::pwritev(fd_, iov.data(), count, static_cast<off_t>(offset));
    if (n < 0) return unexpected(IoError::from_errno(errno, "writing " + path_));
    return static_cast<std::size_t>(n);
  }
  IoResult<std::uint64_t> len() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return unexpected(IoError::from_errno(errno, "reading the length of " + path_));
    return static_cast<std::uint64_t>(st.st_size);
  }
  // Cuts the file, or extends it with bytes that read as zero.
  IoResult<void> set_len(std::uint64_t len) override {
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
      return unexpected(IoError::from_errno(errno, "setting the length of " + path_));
    }
    return {};
  }
  // Covers the file's data and metadata, not its name in the directory; sync_dir is for that.
  IoResult<void> sync() override {
    if (::fsync(fd_) != 0) return unexpected(IoError::from_errno(errno, "syncing " + path_));
    return {};
  }
  IoResult<FileMetadata> metadata() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return unexpected(IoError::from_errno(errno, "reading the metadata of " + path_));
    return metadata_of(st);
  }
  std::string path() const override { return path_; }
  // Copies to the same offset in the target as in the source, possibly fewer than len bytes, and
  // returns 0 at the source's end.
  IoResult<std::size_t> copy_range_to(std::uint64_t offset, BlobFile& target, std::size_t len) const {
    auto* to = dynamic_cast<PosixFile*>(&target);
    if (to == nullptr) return unexpected(IoError(IoKind::Unsupported, "copy_file_range"));
    // Passing both offsets by pointer leaves the file positions of the two descriptors alone.
    loff_t in = static_cast<loff_t>(offset);
    loff_t out = static_cast<loff_t>(offset);
    const ssize_t n = ::copy_file_range(fd_, &in, to->fd_, &out, len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // These codes say that the kernel cannot copy between this pair, for example across file
    // systems. They become Unsupported so that a caller can tell them from a real I/O failure and
    // copy another way.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
      return unexpected(IoError(IoKind::Unsupported, "copy_file_range"));
    }
    return unexpected(IoError::from_errno(errno, "copying " + path_ + " to " + to->path_));
  }

 private:
  // Parts per system call: 2 MiB of chunk groups, well below IOV_MAX.
  static constexpr std::size_t kMaxGathered = 128;
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<std::shared_ptr<BlobFile>> open(const std::filesystem::path& path, OpenOptions o) override {
    int flags = O_CLOEXEC;
    // Without write the file is opened for reading, even if read is not set either.
    flags |= o.read && o.write ? O_RDWR : o.write ? O_WRONLY : O_RDONLY;
    if (o.create) flags |= O_CREAT;
    if (o.truncate) flags |= O_TRUNC;
    if (o.nonblock) flags |= O_NONBLOCK;
    const int fd = open_retrying(path.c_str(), flags);
    if (fd < 0) return unexpected(IoError::from_errno(errno, "opening " + path.string()));
    return std::shared_ptr<BlobFile>(std::make_shared<PosixFile>(fd, path.string()));
  }
  IoResult<void> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return unexpected(IoError::from_errno(errno, "deleting " + path.string()));
    return {};
  }
  // Directories that already exist are not an error.
  IoResult<void> create_dir_all(const std::filesystem::path& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return unexpected(IoError::from_errno(ec.value(), "creating directory " + path.string()));
    return {};
  }
  // Makes created, renamed or removed entries of dir durable, which syncing the files themselves
  // does not promise.
  IoResult<void> sync_dir(const std::filesystem::path& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return unexpected(IoError::from_errno(errno, "opening directory " + dir.string()));
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return unexpected(IoError::from_errno(err, "syncing directory " + dir.string()));
    return {};
  }
  // An existing target is replaced in one step; both paths must be on the same file system.
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return unexpected(IoError::from_errno(errno, "renaming " + from.string() + " to " + to.string()));
    }
    return {};
  }
  // Makes target share the source's data blocks instead of copying them, which needs a file system
  // that supports it. Target is created or emptied before the clone is tried, so after a failed
  // clone it exists without its former content.
  IoResult<void> clone_file(const std::filesystem::path& source, const std::filesystem::path& target) override {
    const int src = open_retrying(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return unexpected(IoError::from_errno(errno, "opening " + source.string()));
    const int dst = open_retrying(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (dst < 0) {
      const int err = errno;
      ::close(src);
      return unexpected(IoError::from_errno(err, "creating " + target.string()));
    }
    const int rc = ::ioctl(dst, FICLONE, src);
    const int err = errno;
    ::close(dst);
    ::close(src);
    if (rc != 0) {
      return unexpected(IoError::from_errno(err, "cloning " + source.string() + " to " + target.string()));
    }
    return {};
  }
  IoResult<FileMetadata> metadata(const std::filesystem::path& path, bool follow_links) override {
    struct stat st {};
    // lstat describes a symlink itself, stat the file it leads to.
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return unexpected(IoError::from_errno(errno, "reading the metadata of " + path.string()));
    return metadata_of(st);
  }
};

}  // namespace

// Fallback for files without a gathered write: writes the first non-empty part and reports that
// count, so the caller sees an ordinary short write and comes back for the rest.
IoResult<std::size_t> BlobFile::write_gathered_at(std::uint64_t offset,
                                                  std::span<const std::span<const std::uint8_t>> parts) {
  for (const auto& part : parts) {
    if (!part.empty()) return write_at(offset, part);
  }
  return std::size_t{0};
}

// One shared instance, created on first use; it holds no state of its own.
FileSystem& real_file_system() {
  static PosixFileSystem fs;
  return fs;
}

// PosixFile is private to this source, so the cast on the source happens here and the one on the
// target in copy_range_to. Any other BlobFile gives Unsupported.
IoResult<std::size_t> copy_range_in_kernel(const BlobFile& source, std::uint64_t offset, BlobFile& target,
                                           std::size_t len) {
  const auto* from = dynamic_cast<const PosixFile*>(&source);
  if (from == nullptr) return unexpected(IoError(IoKind::Unsupported, "copy_file_range"));
  return from->copy_range_to(offset, target, len);
}

// Fills all of out or fails; after a failure the front of out may already be overwritten.
IoResult<void> read_exact_at(const BlobFile& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = file.read_at(offset, out);
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return unexpected(n.error());
    }
    if (*n == 0) return unexpected(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    out = out.subspan(*n);
    offset += *n;
  }
  return {};
}

IoResult<void> write_all_at(BlobFile& file, std::uint64_t offset, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = file.write_at(offset, data);
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return unexpected(n.error());
    }
    if (*n == 0) return unexpected(IoError(IoKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(*n);
    offset += *n;
  }
  return {};
}

IoResult<void> write_all_gathered_at(BlobFile& file, std::uint64_t offset,
                                     std::span<const std::span<const std::uint8_t>> parts) {
  // parts[next] is written from byte `done` on; a part cut short is finished on its own.
  std::size_t next = 0;
  std::size_t done = 0;
  for (;;) {
    // Steps over finished and empty parts. The next write therefore has at least one byte to
    // offer, and a count of 0 below really means no progress.
    while (next < parts.size() && done == parts[next].size()) {
      ++next;
      done = 0;
    }
    if (next == parts.size()) return {};
    auto n = done > 0 ? file.write_at(offset, parts[next].subspan(done))
                      : file.write_gathered_at(offset, parts.subspan(next));
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return unexpected(n.error());
    }
    if (*n == 0) return unexpected(IoError(IoKind::WriteZero, "failed to write whole buffer"));
    offset += *n;
    // Moves next and done past the bytes written. With parts of 10, 0 and 20 bytes and a count of
    // 15, the first takes 10, the empty one is passed with a step of 0, and the third is left at
    // done = 5.
    for (std::size_t left = *n; left > 0 && next < parts.size();) {
      const std::size_t step = std::min(left, parts[next].size() - done);
      left -= step;
      done += step;
      if (done == parts[next].size()) {
        ++next;
        done = 0;
      }
    }
  }
}

// Returns at most n bytes; a shorter file is no error. For n = 10000 and a 5000-byte file the
// reads give 4096, 904 and 0. Growing block by block keeps a large n from allocating more than the
// file fills, plus one block.
IoResult<std::vector<std::uint8_t>> read_file_prefix(const BlobFile& file, std::uint64_t n) {
  std::vector<std::uint8_t> out;
  while (out.size() < n) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(4096, n - out.size()));
    const std::size_t at = out.size();
    out.resize(at + want);
    auto got = file.read_at(at, std::span(out).subspan(at, want));
    if (!got) {
      // Takes back the room added for this read, so a retry starts at the same offset and no
      // unread zeros stay in the result.
      out.resize(at);
      if (got.error().is_interrupted()) continue;
      return unexpected(got.error());
    }
    out.resize(at + *got);
    if (*got == 0) break;
  }
  return out;
}

// The length is taken once: bytes appended later are left out, and a file that shrinks meanwhile
// gives a shorter result.
IoResult<std::vector<std::uint8_t>> read_whole(const BlobFile& file) {
  auto len = file.len();
  if (!len) return unexpected(len.error());
  return read_file_prefix(file, *len);
}

}  // namespace corvane_blobs::store::fs
