/*
 * Passes storage calls on to the real file system, after recording the changing ones and possibly
 * failing one of them. Opening a file returns a wrapper that reports its writes, length changes
 * and syncs to the same file system object, so calls on the folder and on open files share one log
 * and one count. The log entry and the fault check both happen in step, before the real call is
 * made.
 */
#include "support/fs/faulty_file_system.h"

namespace test_support {

using corvane_blobs::store::fs::BlobFile;
using corvane_blobs::store::fs::OpenOptions;
using corvane_blobs::store::fs::real_file_system;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

namespace {

// Keeps a plain reference to the file system that opened it, which must therefore outlive the open
// files.
class FaultyFile final : public BlobFile {
 public:
  FaultyFile(FaultyFileSystem& fs, std::shared_ptr<BlobFile> inner, std::string name)
      : fs_(fs), inner_(std::move(inner)), name_(std::move(name)) {}

  // Reads skip step, so they never shift the index of a later operation and cannot be the one that
  // fails.
  corvane_blobs::store::fs::IoResult<std::size_t> read_at(std::uint64_t offset,
                                                          std::span<std::uint8_t> out) const override {
    return inner_->read_at(offset, out);
  }
  corvane_blobs::store::fs::IoResult<std::size_t> write_at(std::uint64_t offset,
                                                           std::span<const std::uint8_t> data) override {
    // Checking first means an injected fault leaves the real file untouched: no part of the data
    // is written.
    if (auto err = fs_.step("write " + name_)) return unexpected(*err);
    return inner_->write_at(offset, data);
  }
  corvane_blobs::store::fs::IoResult<std::size_t> write_gathered_at(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) override {
    if (auto err = fs_.step("write " + name_)) return unexpected(*err);
    return inner_->write_gathered_at(offset, parts);
  }
  corvane_blobs::store::fs::IoResult<std::uint64_t> len() const override { return inner_->len(); }
  corvane_blobs::store::fs::IoResult<void> set_len(std::uint64_t len) override {
    if (auto err = fs_.step("set_len " + name_)) return unexpected(*err);
    return inner_->set_len(len);
  }
  corvane_blobs::store::fs::IoResult<void> sync() override {
    if (auto err = fs_.step("sync " + name_)) return unexpected(*err);
    return inner_->sync();
  }
  corvane_blobs::store::fs::IoResult<corvane_blobs::store::fs::FileMetadata> metadata() const override {
    return inner_->metadata();
  }
  std::string path() const override { return inner_->path(); }

 private:
  FaultyFileSystem& fs_;
  std::shared_ptr<BlobFile> inner_;
  std::string name_;
};

}  // namespace

// Log and count change under one lock, so an entry's position in the log is also its operation
// index, even with several threads.
std::optional<IoError> FaultyFileSystem::step(std::string entry) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
  // The count is compared before it is raised. With fail_at = 2, operations 0 and 1 pass, the
  // third fails and the fourth passes again, as the count has moved on. The failed operation is
  // logged too.
  if (fail_at && count_++ == *fail_at) return IoError(IoKind::Other, "injected fault");
  // The increment above is skipped when fail_at is unset, so this one keeps the count going;
  // either way a call adds exactly one.
  if (!fail_at) ++count_;
  return std::nullopt;
}

FaultyFileSystem::IoResult<std::shared_ptr<BlobFile>> FaultyFileSystem::open(const Path& path, OpenOptions o) {
  if (auto err = step("open " + path.filename().string())) return unexpected(*err);
  auto inner = real_file_system().open(path, o);
  // A real failure is passed on unchanged, and the attempt stays logged and counted.
  if (!inner) return unexpected(inner.error());
  // The wrapper gets the bare file name for its later entries, so files of the same name in
  // different folders look alike in the log.
  return std::shared_ptr<BlobFile>(std::make_shared<FaultyFile>(*this, std::move(*inner), path.filename().string()));
}

FaultyFileSystem::IoResult<void> FaultyFileSystem::remove(const Path& path) {
  if (auto err = step("remove " + path.filename().string())) return unexpected(*err);
  return real_file_system().remove(path);
}

FaultyFileSystem::IoResult<void> FaultyFileSystem::create_dir_all(const Path& path) {
  if (auto err = step("create_dir_all " + path.filename().string())) return unexpected(*err);
  return real_file_system().create_dir_all(path);
}

FaultyFileSystem::IoResult<void> FaultyFileSystem::sync_dir(const Path& dir) {
  if (auto err = step("sync_dir " + dir.filename().string())) return unexpected(*err);
  return real_file_system().sync_dir(dir);
}

FaultyFileSystem::IoResult<void> FaultyFileSystem::rename(const Path& from, const Path& to) {
  if (auto err = step("rename " + from.filename().string() + " " + to.filename().string())) return unexpected(*err);
  return real_file_system().rename(from, to);
}

FaultyFileSystem::IoResult<void> FaultyFileSystem::clone_file(const Path& source, const Path& target) {
  // A clone is one operation although it names two files.
  if (auto err = step("clone " + source.filename().string() + " " + target.filename().string())) {
    return unexpected(*err);
  }
  return real_file_system().clone_file(source, target);
}

FaultyFileSystem::IoResult<corvane_blobs::store::fs::FileMetadata> FaultyFileSystem::metadata(const Path& path,
                                                                                             bool follow_links) {
  return real_file_system().metadata(path, follow_links);
}

std::vector<std::string> FaultyFileSystem::log() const {
  // The caller gets a copy made under the lock, so later operations do not change it.
  std::lock_guard lock(mutex_);
  return log_;
}

// Includes failed operations. If a run without fail_at gives N, the indexes 0 to N - 1 are the
// ones a repeat of that run can fail.
std::uint64_t FaultyFileSystem::operations() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace test_support
