/*
 * Cuts files into content-defined chunks, names each by the hex BLAKE3 digest of its uncompressed
 * bytes, and keeps them as files in one directory. `for_each_chunk` drives both `plan_chunks`,
 * which only lists names and sizes, and `chunk_and_store`, which passes each chunk to
 * `write_chunk` and then trims the directory. A stored file is one tag byte followed by the raw
 * bytes or by their zstd form. Writers take no lock: each fills a temporary file of its own and
 * renames it into place, so other processes do not see a half-written chunk under its final name.
 */
#include "core/chunk_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <memory>

#include "core/data_dir.h"
#include "platform/blake3/blake3.h"
#include "platform/encoding/hex.h"
#include "platform/error/io_error.h"
#include "platform/fastcdc/stream_chunker.h"

namespace core {
namespace {

using platform::error::Error;
using platform::error::IoError;
using platform::error::Result;
using platform::error::unexpected;

constexpr std::size_t kMinCompressible = 128;
// Only this many leading bytes of a chunk are examined to estimate whether compression is
// worthwhile.
constexpr std::size_t kEntropySample = 4096;
// In bits per byte, where 8 is the maximum, reached when all 256 values are equally frequent.
constexpr double kMaxEntropyBits = 7.4;
constexpr int kZstdLevel = 6;
constexpr std::size_t kCompressStep = 32 * 1024;
// Younger temporary files are left alone, since a writer may still be filling them.
constexpr std::int64_t kStaleTempSeconds = 3600;
// The tag is the first byte of a stored chunk and tells how the rest is encoded.
constexpr std::uint8_t kTagStored = 0x00;
constexpr std::uint8_t kTagZstd = 0x01;

// A file descriptor closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor that was handed on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct OpenFile {
  Fd fd;
  std::uint64_t size = 0;
};

Result<OpenFile> open_for_chunking(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::from_errno(errno, "opening " + path.string()));
  // Wrapped before `fstat`, so the error return below closes it.
  OpenFile f{Fd(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(IoError::from_errno(errno, "examining " + path.string()));
  // The size at the time of opening; the chunker reads to the end of the file independently of it.
  f.size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

// The reader captures the bare descriptor, so the `Fd` that owns it must outlive the chunker. A
// read of 0 bytes is passed on as the end of the data, and an interrupted read is repeated.
platform::fastcdc::StreamChunker chunker_over(int fd) {
  return platform::fastcdc::StreamChunker([fd](std::span<std::uint8_t> out) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return unexpected(IoError::from_errno(errno, "reading"));
    }
  });
}

// Calls `each(name, bytes)` for every chunk of the open file; stops at its first error.
template <class Each>
Result<void> for_each_chunk(int fd, Each each) {
  auto chunker = chunker_over(fd);
  for (;;) {
    auto chunk = chunker.next();
    if (!chunk) return unexpected(platform::error::context("chunking", std::move(chunk.error())));
    if (!*chunk) return {};
    const auto digest = platform::blake3::hash(**chunk);
    // The digest covers the uncompressed bytes, so the name does not depend on whether or how the
    // chunk is compressed.
    if (auto r = each(platform::encoding::hex_encode(digest), **chunk); !r) return r;
  }
}

// A chunk name starts with a hex digit, so a leading dot cannot be confused with one.
bool is_temp_name(std::string_view name) { return !name.empty() && name[0] == '.' && name != "." && name != ".."; }

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno, "writing a chunk"));
    }
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) return unexpected(IoError(platform::error::IoKind::WriteZero, "writing a chunk"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates a temporary file of a name no other writer uses; its path goes to `temp`.
Result<Fd> create_temp(const std::filesystem::path& dir, std::string_view name, std::filesystem::path& temp) {
  // The process id separates processes and the counter separates calls within one. The leading dot
  // is what lets `is_temp_name` recognise leftovers.
  static std::atomic<std::uint64_t> counter{0};
  // Attempts 0 to 100 are made, so the 101st name already taken ends in an error.
  for (int attempt = 0;; ++attempt) {
    temp = dir / ("." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                  std::to_string(counter.fetch_add(1)) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
    // A name left by an earlier process with the same id: take the next one.
    if (errno != EEXIST || attempt == 100) return unexpected(IoError::from_errno(errno, "creating a chunk file"));
  }
}

}  // namespace

Result<std::filesystem::path> chunk_store_dir() {
  auto db = history_db_path();
  if (!db) return unexpected(Error(db.error()));
  const std::filesystem::path parent = db->parent_path();
  // An empty parent would otherwise put "chunkstore" in the current working directory.
  if (parent.empty()) return unexpected(Error("no data dir"));
  std::filesystem::path dir = parent / "chunkstore";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(IoError::from_errno(ec.value(), "creating " + dir.string()));
  return dir;
}

// Accepts 64 lowercase hex digits, the form of a 32-byte digest. Separators and dots are refused,
// so an accepted name cannot lead out of the store directory.
bool is_chunk_name(std::string_view name) noexcept {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<ChunkPlan> plan_chunks(const std::filesystem::path& path) {
  auto file = open_for_chunking(path);
  if (!file) return unexpected(platform::error::context("reading " + path.string(), std::move(file.error())));
  ChunkPlan plan;
  plan.size = file->size;
  auto r = for_each_chunk(file->fd.get(), [&](std::string name, std::span<const std::uint8_t> bytes) -> Result<void> {
    plan.chunks.push_back(ChunkRef{std::move(name), static_cast<std::uint32_t>(bytes.size())});
    return {};
  });
  if (!r) return unexpected(std::move(r.error()));
  return plan;
}

bool chunk_exists(const std::filesystem::path& dir, std::string_view name) {
  // Checked before the path is joined, so a malformed name does not reach the file system.
  if (!is_chunk_name(name)) return false;
  struct stat st {};
  // `lstat` does not follow links: anything under the name counts as existing, even a dangling
  // link.
  return ::lstat((dir / name).c_str(), &st) == 0;
}

Result<void> chunk_and_store(const std::filesystem::path& dir, const std::filesystem::path& path) {
  auto file = open_for_chunking(path);
  if (!file) return unexpected(std::move(file.error()));
  auto r = for_each_chunk(file->fd.get(), [&](const std::string& name, std::span<const std::uint8_t> bytes) {
    return write_chunk(dir, name, bytes);
  });
  // After an error the chunks already written stay in place and no trim runs.
  if (!r) return r;
  return trim_chunk_store(dir);
}

// `name` must be the digest of `bytes`; that is not checked here, and a file already under the
// name is taken to hold the same content.
Result<void> write_chunk(const std::filesystem::path& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target = dir / name;
  struct stat st {};
  // Saves the compression when the chunk is present. It does not settle races between writers; the
  // no-replace rename below does.
  if (::lstat(target.c_str(), &st) == 0) return {};

  const std::optional<std::vector<std::uint8_t>> compressed = compress_chunk(bytes);
  const std::uint8_t tag = compressed ? kTagZstd : kTagStored;
  const std::span<const std::uint8_t> body = compressed ? std::span<const std::uint8_t>(*compressed) : bytes;

  std::filesystem::path temp;
  auto fd = create_temp(dir, name, temp);
  if (!fd) return unexpected(std::move(fd.error()));
  // Removes the temporary file on failures after its creation. A descriptor still open is closed
  // by `fd` on return.
  auto fail = [&](Error e) -> Result<void> {
    ::unlink(temp.c_str());
    return unexpected(std::move(e));
  };
  if (auto w = write_all(fd->get(), std::span<const std::uint8_t>(&tag, 1)); !w) return fail(std::move(w.error()));
  if (auto w = write_all(fd->get(), body); !w) return fail(std::move(w.error()));
  // Closed by hand because `close` can report a write error, which the destructor would ignore.
  // Releasing first prevents a second close.
  if (::close(fd->release()) != 0) return fail(IoError::from_errno(errno, "writing a chunk"));
  // The first writer of a chunk keeps its file (and modification time); a later one with the same
  // bytes drops its copy.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) {
    ::unlink(temp.c_str());
    return {};
  }
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the no-replace form: a plain rename, still whole-or-nothing.
    if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  }
  // The error is built from `errno` before `fail` calls `unlink`, which could overwrite it.
  return fail(IoError::from_errno(errno, "storing chunk " + std::string(name)));
}

// An empty result means "store the bytes as they are". Failures inside zstd end the same way, so
// compression cannot make a write fail.
std::optional<std::vector<std::uint8_t>> compress_chunk(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMinCompressible) return std::nullopt;

  const std::size_t sample = std::min(bytes.size(), kEntropySample);
  std::uint32_t counts[256] = {};
  for (std::size_t i = 0; i < sample; ++i) ++counts[bytes[i]];
  double entropy = 0;
  for (std::uint32_t c : counts) {
    // A count of zero must be skipped: log2(0) is minus infinity, and multiplying it by 0 gives
    // NaN.
    if (c == 0) continue;
    const double p = static_cast<double>(c) / static_cast<double>(sample);
    // Shannon entropy of the sample: one repeated byte gives 0 bits, 256 equally frequent values
    // give 8 and are refused. A 128-byte chunk cannot exceed log2(128) = 7, so it always passes
    // this test.
    entropy -= p * std::log2(p);
  }
  if (entropy > kMaxEntropyBits) return std::nullopt;

  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) return std::nullopt;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), bytes.size())))
    return std::nullopt;
  // Anything longer than 95 % of the chunk is not kept, so the output never needs more room.
  const std::size_t keep_at_most = bytes.size() * 95 / 100;
  std::vector<std::uint8_t> out;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  for (;;) {
    const std::size_t at = out.size();
    // Grows by a full step, then shrinks below to the bytes zstd really produced.
    out.resize(at + kCompressStep);
    ZSTD_outBuffer step{out.data() + at, kCompressStep, 0};
    // With `ZSTD_e_end`, 0 means the frame is complete and flushed; another positive value means
    // that more output is waiting.
    const std::size_t left = ZSTD_compressStream2(cctx.get(), &step, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return std::nullopt;
    out.resize(at + step.pos);
    if (left == 0) break;
    // Gives up early on output that is already too long, without finishing the frame.
    if (out.size() > keep_at_most) return std::nullopt;
  }
  // Needed because the loop leaves before its own length check once the frame is complete. Of 1000
  // bytes, a result of 950 is kept and one of 951 is dropped.
  if (out.size() * 100 > bytes.size() * 95) return std::nullopt;
  return out;
}

// Deletes the oldest chunks until the total is within `limit`. With a limit of 100 and sizes 60,
// 50 and 40 from oldest to newest, removing the first leaves 90 and the loop stops.
Result<void> trim_chunk_store(const std::filesystem::path& dir, std::uint64_t limit) {
  struct Entry {
    std::string name;
    std::uint64_t size;
    // The time of the first write, not of the last use: `write_chunk` leaves an existing file
    // untouched.
    struct timespec mtime;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return unexpected(IoError::from_errno(ec.value(), "listing " + dir.string()));
  // A failed increment turns the iterator into the end iterator, so the loop stops and `ec` is
  // examined after it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool chunk = is_chunk_name(name);
    if (!chunk && !is_temp_name(name)) continue;
    struct stat st {};
    // Gone meanwhile (another run's trim or rename): nothing to count.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!chunk) {
      if (S_ISREG(st.st_mode) && now - st.st_mtim.tv_sec > kStaleTempSeconds) ::unlink(it->path().c_str());
      continue;
    }
    entries.push_back(Entry{name, static_cast<std::uint64_t>(st.st_size), st.st_mtim});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  if (ec) return unexpected(IoError::from_errno(ec.value(), "listing " + dir.string()));
  if (total <= limit) return {};

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    // The name breaks ties, so files with equal times are deleted in a fixed order.
    return a.name < b.name;
  });
  for (const Entry& e : entries) {
    if (total <= limit) break;
    // unlink, not remove: a folder under a chunk name is no chunk to delete.
    if (::unlink((dir / e.name).c_str()) == 0 || errno == ENOENT) total -= e.size;
  }
  return {};
}

}  // namespace core
