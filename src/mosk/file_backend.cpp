/*
 * Gives the engine positioned reads and writes on a database file, guarded by a `flock` lock on
 * the whole file. A descriptor from `open_database_file` goes to `lock_database_file`, which
 * either wraps it in a backend or closes it. Transfers pass explicit offsets, so they neither use
 * nor move the descriptor's file position, and they loop until the whole range is done. Calls
 * interrupted by a signal are retried; other failures come back as error values.
 */
#include "mosk/file_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

namespace mosk {

using platform::error::IoKind;

// The descriptor stays open until here, even after `close()`, which only gives up the lock.
FileBackend::~FileBackend() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileBackend::debug() const {
  return fmt::format("FileBackend {{ lock_supported: {}, file: {} }}", lock_supported_, fd_);
}

Result<std::uint64_t, IoError> FileBackend::len() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return unexpected(IoError::from_errno(errno, "reading the database file's size"));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, IoError> FileBackend::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // `pread` may return less than asked. For 8192 bytes at offset 4096, a first result of 4096
    // makes the next call ask for 4096 bytes at offset 8192.
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno, "reading the database file"));
    }
    // Zero means end of file, as the request is never empty here. Without this exit the loop would
    // not end. Bytes read earlier are already in `out`.
    if (n == 0) {
      return unexpected(IoError(IoKind::UnexpectedEof,
                                fmt::format("unexpected end of the database file at offset {}", offset + done)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Growing the file adds bytes that read as zeros; shrinking discards the tail.
Result<void, IoError> FileBackend::set_len(std::uint64_t len) {
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return unexpected(IoError::from_errno(errno, "resizing the database file"));
  }
  return {};
}

Result<void, IoError> FileBackend::sync_data() {
  // `fdatasync` also flushes metadata needed to read the data back, such as a changed size, but
  // may skip timestamps.
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return unexpected(IoError::from_errno(errno, "syncing the database file"));
  }
  return {};
}

Result<void, IoError> FileBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno, "writing the database file"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes the parts back to back from `offset`, in batches of at most `IOV_MAX` entries, the most
// one `pwritev` accepts. A failure can leave earlier bytes written.
Result<void, IoError> FileBackend::write_gathered(std::uint64_t offset,
                                                  std::span<const std::span<const std::uint8_t>> parts) {
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
  std::size_t next = 0;
  while (next < parts.size()) {
    iov.clear();
    std::size_t bytes = 0;
    for (; next < parts.size() && iov.size() < IOV_MAX; ++next) {
      // Empty parts take no slot; a batch made only of them leaves `bytes` at 0 and makes no
      // system call.
      if (parts[next].empty()) continue;
      // `iovec` has no const form, but `pwritev` only reads from the buffer.
      iov.push_back({const_cast<std::uint8_t*>(parts[next].data()), parts[next].size()});
      bytes += parts[next].size();
    }
    // A short write continues where it stopped.
    std::size_t first = 0;
    while (bytes > 0) {
      const ssize_t n = ::pwritev(fd_, iov.data() + first, static_cast<int>(iov.size() - first),
                                  static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(IoError::from_errno(errno, "writing the database file"));
      }
      auto done = static_cast<std::size_t>(n);
      // `offset` carries over between batches, so the next one starts right after the last byte
      // written.
      offset += done;
      bytes -= done;
      // Drops what was written from the front of the list. With parts of 100 and 50 bytes and 120
      // written, the first entry is passed over and the second moves on by 20, leaving 30.
      while (done > 0) {
        if (done >= iov[first].iov_len) {
          done -= iov[first].iov_len;
          ++first;
        } else {
          iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + done;
          iov[first].iov_len -= done;
          done = 0;
        }
      }
    }
  }
  return {};
}

Result<void, IoError> FileBackend::close() {
  if (!lock_supported_) return {};
  while (::flock(fd_, LOCK_UN) != 0) {
    if (errno != EINTR) return unexpected(IoError::from_errno(errno, "unlocking the database file"));
  }
  return {};
}

Result<int, IoError> open_database_file(const std::string& path) {
  for (;;) {
    // `O_CLOEXEC` matters for the lock too: a `flock` lock belongs to the open file, so a
    // descriptor inherited by an executed program would keep it held.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EINTR) return unexpected(IoError::from_errno(errno, "opening " + path));
  }
}

// Takes over `fd` on every path. Shared locks can coexist, an exclusive one cannot, and `LOCK_NB`
// makes a conflict fail at once rather than wait.
Result<std::unique_ptr<FileBackend>, DatabaseError> lock_database_file(int fd, bool read_only) {
  for (;;) {
    if (::flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) {
      return std::unique_ptr<FileBackend>(new FileBackend(true, fd));
    }
    // Saved because the `close` calls below may overwrite `errno`.
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) {
      ::close(fd);
      return unexpected(DatabaseError::already_open());
    }
    // Locking is unavailable here, so the backend is returned without a lock, and the false flag
    // makes `close()` skip the unlock.
    if (err == EOPNOTSUPP || err == ENOLCK || err == ENOSYS) {
      return std::unique_ptr<FileBackend>(new FileBackend(false, fd));
    }
    ::close(fd);
    return unexpected(DatabaseError(StorageError::io(IoError::from_errno(err, "locking the database file"))));
  }
}

}  // namespace mosk
