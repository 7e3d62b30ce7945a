/*
 * Supplies bytes by absolute offset from a memory span or an open descriptor, with one loop on top
 * that turns partial reads into a full buffer. A single read may return fewer bytes than asked, so
 * the loop advances offset and target together. No read position is kept between calls.
 */
#include "trellane/positional_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trellane {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Result;
using platform::error::unexpected;

Result<void, IoError> read_exact_at(PositionalReader& r, std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = r.read_at(offset + done, buf.subspan(done));
    if (!n) {
      // An interrupted read delivered nothing, so done stays put and the same range is asked for
      // again.
      if (n.error().is_interrupted()) continue;
      return unexpected(std::move(n.error()));
    }
    if (*n == 0) return unexpected(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    done += *n;
  }
  return {};
}

Result<std::size_t, IoError> MemoryReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  if (offset >= bytes_.size()) return 0;
  // The check above keeps the subtraction from wrapping: 10 bytes, offset 8 and a 4-byte buffer
  // give n = 2.
  const std::size_t n = std::min<std::size_t>(buf.size(), bytes_.size() - static_cast<std::size_t>(offset));
  std::memcpy(buf.data(), bytes_.data() + offset, n);
  return n;
}

Result<FileReader, IoError> FileReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::from_errno(errno, "opening " + path));
  return FileReader(fd);
}

FileReader::~FileReader() {
  // A moved-from reader holds -1 and must not close the descriptor its successor owns.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t, IoError> FileReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
  if (n < 0) return unexpected(IoError::from_errno(errno, "reading"));
  return static_cast<std::size_t>(n);
}

}  // namespace trellane
