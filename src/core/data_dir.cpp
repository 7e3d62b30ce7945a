#include "core/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <random>

#include <sodium.h>

#include "platform/error/io_error.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using platform::error::IoError;
using platform::error::unexpected;

constexpr std::size_t kKeyLength = 32;

// `what` failed; the cause is the system's error alone, so the report does not say `what` twice.
CoreError io_error(std::string what, int err) {
  return platform::error::with_cause(CoreError(CoreKind::Io, std::move(what)), IoError::from_errno(err, ""));
}

CoreError identity_read_error(int err, std::string_view what) {
  return platform::error::with_cause(CoreError(CoreKind::IdentityRead, "reading identity key"),
                                     IoError::from_errno(err, what));
}

CoreResult<fs::path> ensure_data_dir() {
  auto dir = data_dir();
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return unexpected(io_error("creating the data directory " + dir->string(), ec.value()));
  return dir;
}

// Reads an existing key file. A file longer than the key is detected without reading all of it.
CoreResult<corvane::SecretKey> read_identity(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(identity_read_error(errno, "opening identity.key"));
  std::uint8_t buf[kKeyLength + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return unexpected(identity_read_error(err, "reading identity.key"));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeyLength) {
    ::close(fd);
    sodium_memzero(buf, sizeof buf);
    return unexpected(CoreError(CoreKind::IdentityCorrupt, "identity.key is corrupted (wrong size)"));
  }
  // Keep or restore owner-only access on a valid key; failing to do so does not fail the load.
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
  ::close(fd);
  auto key = corvane::SecretKey::from_bytes(std::span<const std::uint8_t, 32>(buf, kKeyLength));
  sodium_memzero(buf, sizeof buf);
  return key;
}

int sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

}  // namespace

namespace detail {

int publish_private_file(const fs::path& dir, const fs::path& path, std::span<const std::uint8_t> seed) {
  std::random_device rd;
  fs::path tmp = dir / (path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  std::size_t put = 0;
  int err = 0;
  while (put < seed.size()) {
    ssize_t n = ::write(fd, seed.data() + put, seed.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    put += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP) {
      // File systems without hard links: an atomic rename that refuses to replace.
      err = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    }
  }
  ::unlink(tmp.c_str());
  if (err != 0) return err;
  return sync_dir(dir);
}

}  // namespace detail

namespace {

// Writes `key` to a new temporary file and links it to `path` without replacing an existing file.
// Returns 0, EEXIST when another process created the key first, or the errno of the failure.
int publish_identity(const fs::path& dir, const fs::path& path, const corvane::SecretKey& key) {
  const auto& seed = key.to_bytes();
  return detail::publish_private_file(dir, path, std::span<const std::uint8_t>(seed.data(), seed.size()));
}

}  // namespace

CoreResult<fs::path> data_dir() {
  if (const char* appdata = std::getenv("APPDATA")) return fs::path(appdata) / "kestrune";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / "kestrune";
  return unexpected(CoreError(CoreKind::NoDataDir, "cannot determine a data directory"));
}

CoreResult<fs::path> history_db_path() {
  auto dir = ensure_data_dir();
  if (!dir) return dir;
  return *dir / "history.db";
}

CoreResult<corvane::SecretKey> load_or_create_identity() {
  auto dir = ensure_data_dir();
  if (!dir) return unexpected(dir.error());
  fs::path path = *dir / "identity.key";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return read_identity(path);
  if (errno != ENOENT) return unexpected(identity_read_error(errno, "examining identity.key"));

  auto key = corvane::SecretKey::generate();
  int err = publish_identity(*dir, path, key);
  if (err == EEXIST) return read_identity(path);  // another process won the race: use its key
  if (err != 0) return unexpected(io_error("writing identity.key", err));
  return key;
}

CoreResult<std::string> device_id_text() {
  auto key = load_or_create_identity();
  if (!key) return unexpected(key.error());
  return key->public_key().display();
}

}  // namespace core
