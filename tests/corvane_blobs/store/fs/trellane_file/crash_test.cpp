// A process that writes a partial blob batch by batch is killed with SIGKILL at chosen points; loading
// the blob afterwards must find every acknowledged batch, nothing that was never written, and only
// bytes equal to the source.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "corvane_blobs/store/fs/trellane_file/blob_file_handle.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"

namespace corvane_blobs::store::fs::trellane_file {
namespace {

using testing::batch;
using testing::make_blob;
using testing::received;

constexpr const char* kChildDirVar = "KESTRUNE_BLOB_CRASH_DIR";
constexpr std::uint64_t kBlobSize = 40 * 16384 - 100;  // 40 groups; the child never sends the last one

class NoDeletions final : public PendingDeletions {
 public:
  void protect(const Hash&, std::span<const BlobFilePart>) override {}
};

// The child: one batch per byte read from stdin (batch 0 also carries every parent pair), "ack N" on
// stdout after batch N was written. Runs until killed. Skipped unless started by the test below.
TEST(BlobCrashChild, WritesBatchesUntilKilled) {
  const char* root = std::getenv(kChildDirVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  const auto blob = make_blob(kBlobSize, 7);
  const auto options = StoreOptions::new_(root);
  OpenFileRegistry registry;
  NoDeletions deletions;
  StorageContext ctx{options, blob.hash, real_file_system(), registry, deletions};
  BlobFileHandle handle;
  handle.install(Absent{});
  for (std::uint64_t group = 0; group + 1 < blob.groups(); ++group) {
    char token;
    if (::read(0, &token, 1) != 1) break;
    auto written = handle.write_batch(batch(blob, group == 0, {group}), received(blob, {group}), ctx);
    ASSERT_TRUE(written) << written.error().message();
    const std::string ack = "ack " + std::to_string(group) + "\n";
    ASSERT_EQ(::write(1, ack.data(), ack.size()), static_cast<ssize_t>(ack.size()));
  }
  for (;;) ::pause();
}

struct ChildRun {
  std::set<std::uint64_t> acked;
  std::uint64_t tokens = 0;  // batches the child was allowed to start
};

// Starts the child on `root`, lets it start `tokens` batches, kills it once `kill_after` acks arrived.
ChildRun run_child_and_kill(const std::filesystem::path& root, std::uint64_t tokens, std::uint64_t kill_after) {
  int to_child[2];
  int from_child[2];
  EXPECT_EQ(::pipe(to_child), 0);
  EXPECT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::setenv(kChildDirVar, root.c_str(), 1);
    ::execl("/proc/self/exe", "crash-child", "--gtest_filter=BlobCrashChild.WritesBatchesUntilKilled", nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  const std::string go(tokens, 'g');
  EXPECT_EQ(::write(to_child[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  ChildRun run;
  run.tokens = tokens;
  std::string buffer;
  bool killed = false;
  char chunk[256];
  for (;;) {
    const ssize_t n = ::read(from_child[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t eol;
    while ((eol = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      if (line.rfind("ack ", 0) == 0) run.acked.insert(std::stoull(line.substr(4)));
    }
    if (!killed && run.acked.size() >= kill_after) {
      ::kill(pid, SIGKILL);
      killed = true;  // keep reading: acks written before the kill still count
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(to_child[1]);
  ::close(from_child[0]);
  EXPECT_TRUE(killed);
  EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
  return run;
}

TEST(BlobCrash, ReloadFindsAcknowledgedBatchesAndNothingUnwritten) {
  const auto blob = make_blob(kBlobSize, 7);
  struct Case {
    std::uint64_t tokens, kill_after;
  };
  const Case cases[] = {{1, 1}, {3, 1}, {6, 4}, {20, 17}, {39, 30}, {39, 39}};
  for (const auto& c : cases) {
    testing::StoreDir dir;
    const auto run = run_child_and_kill(dir.root, c.tokens, c.kill_after);
    ASSERT_GE(run.acked.size(), c.kill_after);
    // Nothing of a previous shutdown persist exists: the load rebuilds from the files.
    ASSERT_FALSE(std::filesystem::exists(dir.options.path.bitfield_file(blob.hash)));
    auto loaded = PartialFileState::load(dir.ctx(blob.hash));
    ASSERT_TRUE(loaded);
    const auto& ranges = loaded->bitfield.ranges();
    std::set<std::uint64_t> rebuilt;
    for (std::uint64_t g = 0; g < blob.groups(); ++g) {
      const bool whole = api::blobs::contains_range(ranges, g * 16, api::blobs::chunk_count(std::min(g * 16384 + 16384, kBlobSize)));
      if (whole) rebuilt.insert(g);
    }
    for (auto g : run.acked) EXPECT_TRUE(rebuilt.count(g)) << "acknowledged group " << g << " lost";
    for (auto g : rebuilt) EXPECT_LT(g, run.tokens) << "group " << g << " was never written";
    const auto data = dir.read(dir.options.path.data_file(blob.hash));
    for (auto g : rebuilt) {
      const auto start = g * 16384;
      const auto end = std::min<std::uint64_t>(start + 16384, kBlobSize);
      ASSERT_GE(data.size(), end);
      EXPECT_TRUE(std::equal(data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(end),
                             blob.data.begin() + static_cast<std::ptrdiff_t>(start)))
          << "group " << g;
    }
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs::trellane_file
