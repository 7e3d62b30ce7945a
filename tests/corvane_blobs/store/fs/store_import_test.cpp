// Imports of bytes, byte streams and file paths sent to a running store through its request channel,
// as the client API sends them.

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane_blobs/store/fs/fs_store.h"
#include "corvane_blobs/store/fs/internal_command.h"
#include "fs_store_fixture.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace std::chrono_literals;
using api::blobs::ByteStreamItem;
using api::blobs::ImportByteStreamRequest;
using api::blobs::ImportBytes;
using api::blobs::ImportMode;
using api::blobs::ImportPathRequest;
using api::blobs::ImportProgressItem;
using testing::StoreRoot;

// What a requester saw on one import's progress stream: the items by name ("SizeKnown(5)",
// "CopyFinished", ...; the counting reports left out) and how it ended.
struct Seen {
  std::vector<std::string> items;
  std::optional<format::Hash> finished;
  std::optional<platform::error::IoError> failed;
};

asio::awaitable<Seen> drain_import(platform::async::Receiver<ImportProgressItem> rx) {
  Seen seen;
  for (;;) {
    auto next = rx.recv();
    auto item = co_await std::move(next);
    if (!item) co_return seen;
    if (auto* s = std::get_if<ImportProgressItem::SizeKnown>(&item->value)) {
      seen.items.push_back("SizeKnown(" + std::to_string(s->size) + ")");
    } else if (std::holds_alternative<ImportProgressItem::CopyFinished>(item->value)) {
      seen.items.push_back("CopyFinished");
    } else if (auto* f = std::get_if<ImportProgressItem::Finished>(&item->value)) {
      seen.items.push_back("Finished");
      seen.finished = f->tag.hash();
    } else if (auto* e = std::get_if<ImportProgressItem::Failed>(&item->value)) {
      seen.items.push_back("Failed");
      seen.failed = e->error;
    }
  }
}

asio::awaitable<Seen> import_path(const api::StoreClient& client, std::filesystem::path path,
                                  ImportMode mode = ImportMode::Copy) {
  ImportPathRequest request{std::move(path), mode, format::ContentFormat::Raw, {}};
  auto call = client.call_items(std::move(request), 32);
  auto rx = co_await std::move(call);
  if (!rx) co_return Seen{};
  auto seen = drain_import(std::move(*rx));
  co_return co_await std::move(seen);
}

asio::awaitable<Seen> import_bytes(const api::StoreClient& client, std::vector<std::uint8_t> data) {
  ImportBytes request{::corvane_blobs::util::Bytes(std::move(data)), format::ContentFormat::Raw, {}};
  auto call = client.call_items(std::move(request), 32);
  auto rx = co_await std::move(call);
  if (!rx) co_return Seen{};
  auto seen = drain_import(std::move(*rx));
  co_return co_await std::move(seen);
}

// Sends `chunks` on the update channel, then `End` when `end` is set, and closes it.
asio::awaitable<Seen> import_stream(const api::StoreClient& client, std::vector<std::vector<std::uint8_t>> chunks,
                                    bool end) {
  auto call = client.call_updates_items(ImportByteStreamRequest{}, 4, 32);
  auto opened = co_await std::move(call);
  if (!opened) co_return Seen{};
  auto [tx, rx] = std::move(*opened);
  for (auto& c : chunks) {
    ByteStreamItem item{ByteStreamItem::Chunk{::corvane_blobs::util::Bytes(std::move(c))}};
    auto op = tx.send(std::move(item));
    (void)co_await std::move(op);
  }
  if (end) {
    ByteStreamItem item{ByteStreamItem::End{}};
    auto op = tx.send(std::move(item));
    (void)co_await std::move(op);
  }
  { auto done = std::move(tx); }
  auto seen = drain_import(std::move(rx));
  co_return co_await std::move(seen);
}

// `size` bytes that differ per seed and show no short period.
std::vector<std::uint8_t> content(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

std::filesystem::path write_import_file(const std::filesystem::path& path, std::size_t size, std::uint32_t seed = 0) {
  const auto bytes = content(size, seed);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Runs `body` against a store started at `root`, then closes it.
template <class F>
void with_store(const std::filesystem::path& root, F body) {
  auto rt = testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(root);
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto run = body(started->client);
    co_await std::move(run);
    { auto drop = std::move(started->client); }
    auto closing = started->owner.close(10s);
    EXPECT_EQ(co_await std::move(closing), CloseOutcome::Stopped);
  }());
}

TEST(StoreImport, ImportsOfNothingFinishWithTheEmptyBlobOnEveryRoad) {
  StoreRoot dir;
  with_store(dir.root(), [&](const api::StoreClient& client) -> asio::awaitable<void> {
    auto empty = write_import_file(dir.root().parent_path() / "empty", 0);
    auto bytes = import_bytes(client, {});
    auto seen = co_await std::move(bytes);
    EXPECT_EQ(seen.items, (std::vector<std::string>{"SizeKnown(0)", "CopyFinished", "Finished"}));
    EXPECT_EQ(seen.finished, format::Hash::empty());
    for (auto mode : {ImportMode::Copy, ImportMode::TryReference}) {
      auto path = import_path(client, empty, mode);
      seen = co_await std::move(path);
      EXPECT_EQ(seen.items, (std::vector<std::string>{"SizeKnown(0)", "CopyFinished", "Finished"}));
      EXPECT_EQ(seen.finished, format::Hash::empty());
    }
    auto stream = import_stream(client, {}, true);
    seen = co_await std::move(stream);
    EXPECT_EQ(seen.items, (std::vector<std::string>{"SizeKnown(0)", "CopyFinished", "Finished"}));
    EXPECT_EQ(seen.finished, format::Hash::empty());
  });
}

TEST(StoreImport, AFailedImportEndsItsStreamWithOneFailedItemAndLeavesTheStoreServing) {
  StoreRoot dir;
  with_store(dir.root(), [&](const api::StoreClient& client) -> asio::awaitable<void> {
    const auto fifo = dir.root().parent_path() / "fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto to_fifo = dir.root().parent_path() / "to-fifo";
    std::filesystem::create_symlink(fifo, to_fifo);
    const auto to_zero = dir.root().parent_path() / "to-zero";
    std::filesystem::create_symlink("/dev/zero", to_zero);
    struct Case {
      std::filesystem::path path;
      std::string message;
    };
    const std::vector<Case> cases = {
        {"relative/file", "path must be absolute"},
        {dir.root().parent_path(), "path is not a file or symlink"},
        {"/dev/zero", "path is not a file or symlink"},
        {fifo, "path is not a file or symlink"},
        {to_fifo, "path is not a file or symlink"},
        {to_zero, "path is not a file or symlink"},
        {dir.root().parent_path() / "missing", "path is not a file or symlink"},
    };
    for (const auto& c : cases) {
      auto path = import_path(client, c.path);
      auto seen = co_await std::move(path);
      EXPECT_EQ(seen.items.empty() ? "" : seen.items.back(), "Failed") << c.path;
      EXPECT_EQ(std::count(seen.items.begin(), seen.items.end(), "Failed"), 1) << c.path;
      if (seen.failed) {
        EXPECT_NE(seen.failed->message().find(c.message), std::string::npos) << seen.failed->message();
      }
    }
    // A stream that closes without `End`: unexpected end of file.
    auto stream = import_stream(client, {{1, 2, 3}}, false);
    auto seen = co_await std::move(stream);
    EXPECT_EQ(seen.items, (std::vector<std::string>{"Failed"}));
    if (seen.failed) {
      EXPECT_EQ(seen.failed->kind(), platform::error::IoKind::UnexpectedEof);
    }
    // The store still imports.
    auto bytes = import_bytes(client, {});
    seen = co_await std::move(bytes);
    EXPECT_EQ(seen.finished, format::Hash::empty());
  });
}

// The blobs the round-trip test imports, one per road: (size, seed, how).
enum class Road { Bytes, Stream, PathCopy, PathReference };
struct Blob {
  std::size_t size;
  std::uint32_t seed;
  Road road;
};
// Inline data; a 16385-byte copy (data file, outboard inline); a referenced file; a copy whose outboard
// (16448 bytes) is above the inline limit, so a file; a stream of 3 x 10000 bytes.
const std::vector<Blob> kBlobs = {{16384, 1, Road::Bytes},
                                  {16385, 2, Road::PathCopy},
                                  {20000, 3, Road::PathReference},
                                  {4210689, 4, Road::PathCopy},
                                  {30000, 5, Road::Stream}};

constexpr const char* kReopenVar = "KESTRUNE_STORE_IMPORT_REOPEN";

// Opens the store at $KESTRUNE_STORE_IMPORT_REOPEN and prints one line per blob of kBlobs: its hash's
// status ("complete SIZE", "partial", "absent"). Skipped unless started by the test below.
TEST(StoreImportChild, ReopensTheStoreAndPrintsWhatItHolds) {
  const char* root = std::getenv(kReopenVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the round-trip test's child";
  with_store(root, [&](const api::StoreClient& client) -> asio::awaitable<void> {
    for (const auto& b : kBlobs) {
      const auto data = content(b.size, b.seed);
      auto call = client.call_once(api::blobs::BlobStatusRequest{format::Hash::of(data)});
      auto status = co_await std::move(call);
      std::string line = "absent";
      if (status && std::holds_alternative<api::blobs::BlobStatusReply::Complete>(status->value)) {
        line = "complete " + std::to_string(std::get<api::blobs::BlobStatusReply::Complete>(status->value).size);
      } else if (status && std::holds_alternative<api::blobs::BlobStatusReply::Partial>(status->value)) {
        line = "partial";
      }
      std::printf("status %s\n", line.c_str());
    }
    std::fflush(stdout);
  });
}

// Runs the child above on `root` and returns its status lines.
std::vector<std::string> reopen_in_new_process(const std::filesystem::path& root) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv(kReopenVar, root.c_str(), 1);
    ::execl("/proc/self/exe", "reopen-child", "--gtest_filter=StoreImportChild.ReopensTheStoreAndPrintsWhatItHolds",
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  std::vector<std::string> lines;
  for (std::size_t at = 0; (at = text.find("status ", at)) != std::string::npos;) {
    const auto eol = text.find('\n', at);
    lines.push_back(text.substr(at + 7, eol - at - 7));
    at = eol;
  }
  return lines;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(StoreImport, EveryRoadMakesACompleteBlobThatTheStoreReopenedInANewProcessFinds) {
  StoreRoot dir;
  const auto sources = dir.root().parent_path();
  std::set<std::string> owned;  // the files the data directory must hold afterwards
  with_store(dir.root(), [&](const api::StoreClient& client) -> asio::awaitable<void> {
    const StoreOptions options = StoreOptions::new_(dir.root());
    for (const auto& b : kBlobs) {
      const auto data = content(b.size, b.seed);
      const auto hash = format::Hash::of(data);
      Seen seen;
      if (b.road == Road::Bytes) {
        auto op = import_bytes(client, data);
        seen = co_await std::move(op);
      } else if (b.road == Road::Stream) {
        std::vector<std::vector<std::uint8_t>> chunks;
        for (std::size_t at = 0; at < data.size(); at += 10000) {
          chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                              data.begin() + static_cast<std::ptrdiff_t>(std::min(at + 10000, data.size())));
        }
        auto op = import_stream(client, std::move(chunks), true);
        seen = co_await std::move(op);
      } else {
        const auto file = write_import_file(sources / ("source-" + std::to_string(b.seed)), b.size, b.seed);
        auto op = import_path(client, file, b.road == Road::PathCopy ? ImportMode::Copy : ImportMode::TryReference);
        seen = co_await std::move(op);
      }
      EXPECT_EQ(seen.items.empty() ? "" : seen.items.back(), "Finished") << b.size;
      if (seen.failed) ADD_FAILURE() << b.size << ": " << seen.failed->message();
      EXPECT_EQ(seen.finished, hash) << b.size;
      if (b.road == Road::PathCopy || b.road == Road::Stream) owned.insert(options.path.data_file(hash).filename());
      if (b.size > 4210688) owned.insert(options.path.outboard_file(hash).filename());
      auto call = client.call_once(api::blobs::BlobStatusRequest{hash});
      auto status = co_await std::move(call);
      EXPECT_TRUE(status && *status == api::blobs::BlobStatusReply{api::blobs::BlobStatusReply::Complete{b.size}})
          << b.size;
    }
  });
  const StoreOptions options = StoreOptions::new_(dir.root());
  EXPECT_EQ(names_in(options.path.data_path), owned);
  EXPECT_TRUE(names_in(options.path.temp_path).empty());
  std::vector<std::string> expected;
  for (const auto& b : kBlobs) expected.push_back("complete " + std::to_string(b.size));
  EXPECT_EQ(reopen_in_new_process(dir.root()), expected);
}

constexpr const char* kCrashVar = "KESTRUNE_STORE_IMPORT_CRASH";
constexpr std::uint64_t kCrashSize = std::uint64_t{64} << 20;

// Starts the store at $KESTRUNE_STORE_IMPORT_CRASH/store and imports the file "big" beside it in
// `Copy` with a progress channel of one item that it never reads: `SizeKnown` fills it, the counting
// reports are dropped, and the import stops at `CopyFinished`, before hashing and finishing, whatever
// the speed of the copy. Runs until killed. Skipped unless started by the test below.
TEST(StoreImportChild, ImportsUntilKilled) {
  const char* base = std::getenv(kCrashVar);
  if (base == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  with_store(std::filesystem::path(base) / "store", [&](const api::StoreClient& client) -> asio::awaitable<void> {
    ImportPathRequest request{std::filesystem::path(base) / "big", ImportMode::Copy, format::ContentFormat::Raw, {}};
    auto call = client.call_items(std::move(request), 1);
    auto rx = co_await std::move(call);
    if (!rx) co_return;
    for (;;) ::pause();
  });
}

// The size of the one file in `dir` once it has some bytes, waiting for it (bounded: 30 s).
std::optional<std::uint64_t> wait_for_written_temp_file(const std::filesystem::path& dir) {
  for (int i = 0; i < 30000; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const auto size = std::filesystem::file_size(e.path(), ec);
      if (!ec && size > 0) return size;
    }
    ::usleep(1000);
  }
  return std::nullopt;
}

TEST(StoreImport, AnImportKilledDuringItsCopyLeavesItsTemporaryFileAndTheSameImportThenSucceeds) {
  StoreRoot dir;
  const auto base = dir.root().parent_path();
  write_import_file(base / "big", kCrashSize, 9);
  const StoreOptions options = StoreOptions::new_(dir.root());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::setenv(kCrashVar, base.c_str(), 1);
    ::execl("/proc/self/exe", "import-crash-child", "--gtest_filter=StoreImportChild.ImportsUntilKilled", nullptr);
    ::_exit(127);
  }
  // Killed once its copy has begun: during the copy, or stopped after it before anything was finished.
  const auto written = wait_for_written_temp_file(options.path.temp_path);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(written.has_value()) << "the child's copy never began";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The store opens over the killed one's files; the temporary file stays (nothing removes those).
  with_store(dir.root(), [&](const api::StoreClient& client) -> asio::awaitable<void> {
    const auto temps = names_in(options.path.temp_path);
    EXPECT_EQ(temps.size(), 1u);
    auto op = import_path(client, base / "big");
    auto seen = co_await std::move(op);
    if (seen.failed) ADD_FAILURE() << seen.failed->message();
    EXPECT_TRUE(seen.finished.has_value());
    if (!seen.finished) co_return;
    auto call = client.call_once(api::blobs::BlobStatusRequest{*seen.finished});
    auto status = co_await std::move(call);
    EXPECT_TRUE(status && *status == api::blobs::BlobStatusReply{api::blobs::BlobStatusReply::Complete{kCrashSize}});
    // The new import used a temporary file of its own; the killed one's is still there.
    for (const auto& t : temps) EXPECT_TRUE(std::filesystem::exists(options.path.temp_path / t)) << t;
  });
}

}  // namespace
}  // namespace corvane_blobs::store::fs
