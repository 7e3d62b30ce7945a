/*
 * Checks the file backend on real temporary files: exclusive locking within one process and
 * between two, gathered writes, and reads at the edges of the file. Opening and locking are
 * separate steps, so a second open gets a descriptor and is refused only when it asks for the
 * lock.
 */
#include "mosk/file_backend.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace mosk {
namespace {

// The process id in the name keeps test runs going on at the same time from locking each other's
// files.
std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(::getpid()))).string();
}

// Passes the descriptor on to the backend, which the caller then owns. A refused lock is recorded
// as a test failure and gives null, so callers check the result before use.
std::unique_ptr<FileBackend> open_locked(const std::string& path) {
  auto fd = open_database_file(path);
  EXPECT_TRUE(fd);
  auto backend = lock_database_file(*fd, false);
  EXPECT_TRUE(backend) << backend.error().message();
  return backend ? std::move(*backend) : nullptr;
}

TEST(FileBackend, SecondOpenInTheSameProcessIsRefused) {
  const auto path = temp_path("mosk_lock_same");
  auto first = open_locked(path);
  // A refusal can be expected only where locking is supported, so the test stops here otherwise.
  ASSERT_TRUE(first && first->lock_supported());
  // Close-on-exec keeps a program started from this process from inheriting the descriptor.
  EXPECT_TRUE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC);
  auto fd = open_database_file(path);
  ASSERT_TRUE(fd);
  auto second = lock_database_file(*fd, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), DatabaseErrorKind::DatabaseAlreadyOpen);
  EXPECT_EQ(second.error().message(), "Database already open. Cannot acquire lock.");
  EXPECT_EQ(::fcntl(*fd, F_GETFD), -1);  // the refused descriptor was closed
  ASSERT_TRUE(first->close());
  first.reset();
  // The temporary backend is destroyed at the end of this statement, before the file is removed.
  EXPECT_TRUE(open_locked(path));
  std::filesystem::remove(path);
}

// A second process opens the file on its own and reports through its exit status whether it got the
// lock: 0 locked, 1 refused as already open, 2 anything else.
int lock_from_child(const std::string& path) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, which skips exit handlers and stream flushing, so it cannot
  // repeat output or cleanup that belongs to the parent's test run.
  if (pid == 0) {
    auto fd = open_database_file(path);
    if (!fd) ::_exit(2);
    auto backend = lock_database_file(*fd, false);
    if (backend) ::_exit(0);
    ::_exit(backend.error().kind() == DatabaseErrorKind::DatabaseAlreadyOpen ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches none of the expected results.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileBackend, SecondProcessIsRefusedUntilTheHolderCloses) {
  const auto path = temp_path("mosk_lock_proc");
  auto held = open_locked(path);
  ASSERT_TRUE(held);
  EXPECT_EQ(lock_from_child(path), 1);
  // The backend object is still alive after this, so it is close itself that releases the lock.
  ASSERT_TRUE(held->close());
  EXPECT_EQ(lock_from_child(path), 0);
  std::filesystem::remove(path);
}

// More parts than one system call takes, empty parts among them: the bytes land as one write each would.
TEST(FileBackend, GatheredWriteLandsEveryPartInOrder) {
  const auto path = temp_path("mosk_gathered");
  auto backend = open_locked(path);
  ASSERT_TRUE(backend);
  std::vector<std::vector<std::uint8_t>> parts;
  // Lengths cycle through 0 to 6, so every seventh part is empty, and the fill wraps at 256. The
  // parts add up to 7497 bytes, and with the offset of 100 the file ends at 7597.
  for (std::size_t i = 0; i < 2500; ++i) parts.emplace_back(i % 7, static_cast<std::uint8_t>(i));
  // The spans point into parts, which must stay unchanged until the write is done.
  std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
  ASSERT_TRUE(backend->write_gathered(100, spans));
  // The write starts at 100, and the skipped bytes before it must read back as zeros.
  std::vector<std::uint8_t> want(100, 0);
  for (const auto& part : parts) want.insert(want.end(), part.begin(), part.end());
  ASSERT_EQ(*backend->len(), want.size());
  std::vector<std::uint8_t> got(want.size());
  ASSERT_TRUE(backend->read(0, got));
  EXPECT_EQ(got, want);
  ASSERT_TRUE(backend->close());
  backend.reset();
  std::filesystem::remove(path);
}

TEST(FileBackend, ReadsWritesLengthAndEndOfFile) {
  const auto path = temp_path("mosk_io");
  auto b = open_locked(path);
  ASSERT_TRUE(b);
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
  ASSERT_TRUE(b->write(10, data));
  EXPECT_EQ(*b->len(), 15U);
  ASSERT_TRUE(b->set_len(8192));
  // Filled with 0xFF so that the zeros expected from the extended range can only come from the
  // read.
  std::vector<std::uint8_t> out(100, 0xFF);
  ASSERT_TRUE(b->read(4000, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(100, 0));
  std::vector<std::uint8_t> head(5);
  ASSERT_TRUE(b->read(10, head));
  EXPECT_EQ(head, data);
  ASSERT_TRUE(b->sync_data());
  // Just 2 of the 100 bytes lie before the end at 8192. A read that cannot be filled is an error,
  // not a short success.
  auto past = b->read(8190, out);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), platform::error::IoKind::UnexpectedEof);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace mosk
