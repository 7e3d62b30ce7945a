/*
 * Puts received files in place through folder descriptors instead of paths. `stage` walks a name
 * folder by folder and `stage_file` opens the parent of one path; both end in `stage_in`, which
 * makes the empty temporary file and returns a StagedFile. The caller writes through `write_path`
 * and then calls `commit`, which renames; otherwise the destructor unlinks. The folder descriptor
 * is shared, so a StagedFile keeps working after its OutputFolder is gone, and `pending_` records
 * whether a temporary file is still to be removed.
 */
#include "core/received_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/blake3/blake3.h"
#include "platform/text/terminal_safe.h"

namespace core {

using platform::error::IoError;

namespace detail {
// Closes its descriptor exactly once, which is why it cannot be copied. It is held by
// `shared_ptr`: the root's is used by the OutputFolder and by each file staged directly in the
// root.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};
}  // namespace detail

namespace {

// Splits on "/" and drops empty and "." parts: "a//b/./c" gives a, b, c. A ".." is kept, so
// callers that open folders need a name already checked for it. The views point into `name` and
// must not outlive it.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(at, end - at);
    at = end + 1;
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

IoError link_error(std::string_view relative) {
  return IoError(platform::error::io_kind_from_errno(ELOOP),
      fmt::format("symbolic link in the output folder: {} \u2014 received files are never written through links",
                  platform::text::terminal_safe(relative)),
      ELOOP);
}

// Removes a stale temporary entry and creates the temporary file exclusively, never through a link.
platform::error::Result<void, IoError> create_temporary(int dir, const std::string& name,
                                                        const std::filesystem::path& shown) {
  // ENOENT is the normal case, with no stale entry to remove. `unlinkat` with no flags does not
  // remove a folder, so a folder at this name ends in an error.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return platform::error::unexpected(IoError::from_errno(errno, "removing " + shown.string()));
  }
  // O_EXCL makes this fail if an entry appears again after the unlink. The descriptor is closed at
  // once because the writer opens the file itself by path.
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return platform::error::unexpected(IoError::from_errno(errno, "creating " + shown.string()));
  ::close(fd);
  return {};
}

}  // namespace

// The name depends on `name` alone, so a later run for the same file finds and removes what an
// earlier one left. Eight digest bytes give 16 hex digits, 26 characters in all however long
// `name` is.
std::string temporary_name_for(std::string_view name) {
  auto digest = platform::blake3::hash({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  std::string out = ".kestrune-";
  for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

bool names_a_temporary(std::string_view name) {
  constexpr std::string_view kPrefix = ".kestrune-";
  for (std::string_view part : components(name)) {
    // Tests the shape only, without hashing anything. Just lowercase digits count, as `{:02x}`
    // writes no others.
    if (part.size() != kPrefix.size() + 16 || part.substr(0, kPrefix.size()) != kPrefix) continue;
    const std::string_view digits = part.substr(kPrefix.size());
    if (digits.find_first_not_of("0123456789abcdef") == std::string_view::npos) return true;
  }
  return false;
}

// Clearing `pending_` in the source hands over the duty to remove the file; otherwise the
// moved-from object's destructor would unlink the file that the new owner is still writing.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      temp_name_(std::move(other.temp_name_)),
      final_name_(std::move(other.final_name_)),
      temp_path_(std::move(other.temp_path_)),
      final_path_(std::move(other.final_path_)),
      pending_(std::exchange(other.pending_, false)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file staged here so far is removed first, while `dir_` and `temp_name_` still name it.
    discard();
    dir_ = std::move(other.dir_);
    temp_name_ = std::move(other.temp_name_);
    final_name_ = std::move(other.final_name_);
    temp_path_ = std::move(other.temp_path_);
    final_path_ = std::move(other.final_path_);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

// Resolves through this process's own descriptor table, so the path works only in this process and
// while `dir_` is open. It must not be called on a moved-from object, whose `dir_` is null.
std::filesystem::path StagedFile::write_path() const {
  return std::filesystem::path("/proc/self/fd") / std::to_string(dir_->fd) / temp_name_;
}

void StagedFile::discard() noexcept {
  // This return also covers moved-from and default-made objects, whose `dir_` may be null. Removal
  // is best effort: a failed unlink is not reported.
  if (!pending_) return;
  pending_ = false;
  ::unlinkat(dir_->fd, temp_name_.c_str(), 0);
}

platform::error::Result<void, IoError> StagedFile::commit() {
  // Both names are relative to the same descriptor, so the rename stays within one folder and
  // replaces the final entry in a single step.
  if (::renameat(dir_->fd, temp_name_.c_str(), dir_->fd, final_name_.c_str()) != 0) {
    // Saved first because the unlink in `discard` can overwrite `errno`.
    int err = errno;
    discard();
    return platform::error::unexpected(IoError::from_errno(err, "replacing " + final_path_.string()));
  }
  pending_ = false;
  return {};
}

platform::error::Result<StagedFile, platform::error::IoError> OutputFolder::stage_in(std::shared_ptr<detail::Fd> dir, const std::filesystem::path& dir_path,
                                             std::string_view file_name) {
  // These names stand for a folder, not a file. `stage_file` gets here with an empty name when its
  // path ends in "/".
  if (file_name.empty() || file_name == "." || file_name == "..") {
    return platform::error::unexpected(IoError::from_errno(EISDIR, "writing " + (dir_path / file_name).string()));
  }
  StagedFile staged;
  staged.dir_ = std::move(dir);
  staged.final_name_ = std::string(file_name);
  staged.temp_name_ = temporary_name_for(file_name);
  staged.final_path_ = dir_path / staged.final_name_;
  staged.temp_path_ = dir_path / staged.temp_name_;
  if (auto made = create_temporary(staged.dir_->fd, staged.temp_name_, staged.temp_path_); !made) {
    return platform::error::unexpected(std::move(made.error()));
  }
  // Set only once the file exists, so a failed creation leaves the destructor nothing to unlink.
  staged.pending_ = true;
  return staged;
}

platform::error::Result<OutputFolder, IoError> OutputFolder::open(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return platform::error::unexpected(IoError::from_errno(ec.value(), "creating " + root.string()));
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::error::unexpected(IoError::from_errno(errno, "opening " + root.string()));
  OutputFolder out;
  out.root_ = root;
  out.fd_ = std::make_shared<detail::Fd>(fd);
  return out;
}

platform::error::Result<StagedFile, platform::error::IoError> OutputFolder::stage(std::string_view name) {
  auto parts = components(name);
  if (parts.empty()) return platform::error::unexpected(IoError::from_errno(EISDIR, "writing " + root_.string()));
  std::shared_ptr<detail::Fd> dir = fd_;
  // `dir_path` and `relative` only serve messages and the reported paths; the folders are reached
  // through `dir`.
  std::filesystem::path dir_path = root_;
  std::string relative;
  // Handles the folder parts only: for "a/b/c.txt" it enters a, then b, and leaves c.txt to
  // `stage_in`.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string part(parts[i]);
    if (!relative.empty()) relative += '/';
    relative += part;
    dir_path /= part;
    // EEXIST says only that some entry has this name; the open below decides whether it is a real
    // folder.
    if (::mkdirat(dir->fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      return platform::error::unexpected(IoError::from_errno(errno, "creating " + dir_path.string()));
    }
    int fd = ::openat(dir->fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      struct stat st;
      // The open's error does not reliably tell a link from a plain file, since with O_DIRECTORY
      // both can give ENOTDIR. The entry itself is looked at to choose the message, with the
      // open's `errno` kept for the other cases.
      if (::fstatat(dir->fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return platform::error::unexpected(link_error(relative));
      }
      return platform::error::unexpected(IoError::from_errno(err, "opening " + dir_path.string()));
    }
    // Drops the parent's descriptor, unless it is the root's, which `fd_` still holds.
    dir = std::make_shared<detail::Fd>(fd);
  }
  auto staged = stage_in(std::move(dir), dir_path, parts.back());
  if (!staged) return platform::error::unexpected(std::move(staged.error()));
  return std::move(*staged);
}

platform::error::Result<StagedFile, platform::error::IoError> OutputFolder::stage_file(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare "file.txt" has an empty parent, so "." is opened; `parent` itself stays empty and the
  // reported path is still "file.txt".
  auto folder = OutputFolder::open(parent.empty() ? std::filesystem::path(".") : parent);
  if (!folder) return platform::error::unexpected(std::move(folder.error()));
  auto staged = stage_in(folder->fd_, parent, path.filename().string());
  if (!staged) return platform::error::unexpected(std::move(staged.error()));
  return std::move(*staged);
}

}  // namespace core
