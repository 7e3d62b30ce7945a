// Verified export and import between running stores and across processes: a round trip from one store
// into another, checked after a reopen in a new process; and a verified import killed with SIGKILL,
// after which the store is reopened over what the killed process left (its metadata as far as it was
// committed, its files as written) and the import is taken up again.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "corvane_blobs/store/fs/verified_items.h"
#include "fs_store_fixture.h"
#include "platform/async/join_handle.h"
#include "trellane/verified_decoder.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace std::chrono_literals;
using namespace api::blobs;
using api::StoreClient;
using testing::content_of;
using testing::encoder_items;
using testing::start_child;
using testing::StoreRoot;
using testing::wire;
using trellane::ChunkRangeSet;
using trellane_file::testing::make_blob;
using trellane_file::testing::TestBlob;

// One line on standard output, unbuffered (a parent reads it while the child runs).
void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

asio::awaitable<std::vector<EncodedItem>> export_of(StoreClient c, Hash hash, ChunkRangeSet ranges) {
  std::vector<EncodedItem> items;
  auto call = c.call_items(ExportTrellaneRequest{hash, std::move(ranges)}, 32);
  auto rx = co_await std::move(call);
  if (!rx) co_return items;
  for (;;) {
    auto recv = rx->recv();
    auto next = co_await std::move(recv);
    if (!next) co_return items;
    items.push_back(std::move(*next));
  }
}

asio::awaitable<bool> import_items(StoreClient c, Hash hash, std::uint64_t size, std::vector<ContentItem> items) {
  auto call = c.call_updates(ImportTrellaneRequest{hash, size}, 32);
  auto opened = co_await std::move(call);
  if (!opened) co_return false;
  for (auto& item : items) {
    auto send = opened->first.send(std::move(item));
    if (!co_await std::move(send)) co_return false;
  }
  { auto end = std::move(opened->first); }
  auto recv = opened->second.recv();
  auto reply = co_await std::move(recv);
  co_return reply && reply->has_value();
}

asio::awaitable<void> close_store(FsStore store) {
  { auto drop = std::move(store.client); }
  auto close = store.owner.close(10s);
  auto outcome = co_await std::move(close);
  EXPECT_EQ(outcome, CloseOutcome::Stopped);
}

constexpr const char* kVerifiedReopenVar = "KESTRUNE_STORE_VERIFIED_REOPEN";

constexpr std::uint64_t kRoundTripSize = 300000;
constexpr std::uint8_t kRoundTripSeed = 7;

// Opens the store at $KESTRUNE_STORE_VERIFIED_REOPEN and prints "status complete SIZE" when it holds
// the round-trip blob complete, then closes it. Skipped unless started by the round-trip test.
TEST(StoreVerifiedReopenChild, PrintsTheBlobsStatus) {
  const char* root = std::getenv(kVerifiedReopenVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the round-trip test's child";
  const auto hash = make_blob(kRoundTripSize, kRoundTripSeed).hash;
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  rt->block_on([&]() -> asio::awaitable<void> {
    auto start = start_fs_store(root);
    auto started = co_await std::move(start);
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto call = started->client.call_once(BlobStatusRequest{hash});
    auto status = co_await std::move(call);
    if (status && std::holds_alternative<BlobStatusReply::Complete>(status->value)) {
      say("status complete " + std::to_string(std::get<BlobStatusReply::Complete>(status->value).size));
    }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
}

TEST(StoreVerifiedRoundTrip, AnExportOfOneStoreVerifiedAndImportedIntoAnotherIsThereBitExactAfterAReopen) {
  StoreRoot a, b;
  const auto blob = make_blob(kRoundTripSize, kRoundTripSeed);
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  rt->block_on([&]() -> asio::awaitable<void> {
    auto start_a = start_fs_store(a.root());
    auto from = co_await std::move(start_a);
    auto start_b = start_fs_store(b.root());
    auto to = co_await std::move(start_b);
    EXPECT_TRUE(from.has_value() && to.has_value());
    if (!from || !to) co_return;
    {
      auto import = from->client.import_bytes(ImportBytes{Bytes(blob.data), ContentFormat::Raw, Scope::global()});
      auto done = await_import_done(std::move(import));
      auto tag = co_await std::move(done);
      EXPECT_TRUE(tag && tag->hash() == blob.hash);
      auto exporting = export_of(from->client, blob.hash, ChunkRangeSet::all());
      auto items = co_await std::move(exporting);
      auto decoded = trellane::decode_ranges(wire(items), blob.hash.as_bytes(), ChunkRangeSet::all(), [](auto, auto) {});
      EXPECT_TRUE(decoded && *decoded == blob.size());
      auto importing = import_items(to->client, blob.hash, blob.size(), content_of(items));
      auto imported = co_await std::move(importing);
      EXPECT_TRUE(imported);
      auto status_call = to->client.call_once(BlobStatusRequest{blob.hash});
      auto status = co_await std::move(status_call);
      EXPECT_TRUE(status && *status == BlobStatusReply{BlobStatusReply::Complete{blob.size()}});
    }
    auto close_a = close_store(std::move(*from));
    co_await std::move(close_a);
    auto close_b = close_store(std::move(*to));
    co_await std::move(close_b);
  }());
  int out = -1;
  const pid_t pid = start_child("StoreVerifiedReopenChild.PrintsTheBlobsStatus", kVerifiedReopenVar, b.root().string(), out);
  ASSERT_GT(pid, 0);
  std::string child;
  char chunk[512];
  for (ssize_t n; (n = ::read(out, chunk, sizeof chunk)) > 0;) child.append(chunk, static_cast<std::size_t>(n));
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child;
  EXPECT_NE(child.find("status complete 300000\n"), std::string::npos) << child;
  const auto source = b.root().parent_path() / "source";
  {
    std::FILE* f = std::fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(blob.data.data(), 1, blob.data.size(), f), blob.data.size());
    std::fclose(f);
  }
  const auto data_file = StoreOptions::new_(b.root()).path.data_file(blob.hash);
  const std::string cmp = "cmp -s '" + source.string() + "' '" + data_file.string() + "'";
  EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;
}

constexpr const char* kVerifiedCrashVar = "KESTRUNE_STORE_VERIFIED_CRASH";
// Large enough for many batches (two chunk groups each), small enough to build quickly under the sanitizers.
constexpr std::uint64_t kSize = std::uint64_t{8} << 20;
constexpr std::uint8_t kSeed = 42;

std::string boundaries_text(const ChunkRangeSet& ranges) {
  std::string out;
  for (auto b : ranges.view()) out += " " + std::to_string(b);
  return out;
}

ChunkRangeSet parse_boundaries(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::uint64_t> b;
  for (std::uint64_t x; in >> x;) b.push_back(x);
  return ChunkRangeSet::from_boundaries(std::move(b)).value_or(ChunkRangeSet());
}

// Feeds the first eighth of `items`, waits for `go`, then feeds the rest but the stream's end: the import
// stays open until the process is killed.
asio::awaitable<void> feed(platform::async::Sender<ContentItem> tx, std::vector<ContentItem> items,
                           platform::async::Receiver<int> go) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i == items.size() / 8) {
      auto wait = go.recv();
      if (!co_await std::move(wait)) co_return;
    }
    auto send = tx.send(std::move(items[i]));
    if (!co_await std::move(send)) co_return;
  }
  say("fed");
  for (;;) ::pause();
}

// Imports the test blob into the store at $KESTRUNE_STORE_VERIFIED_CRASH through a verified import
// while observing it. Once an update shows more than the first batch (two chunk groups), whose metadata
// update is therefore queued, it syncs the database and, once that is answered, prints "have" and the
// chunk boundaries of that update and of every later one; the import goes on past its first eighth only
// after the first of these lines. Runs until killed. Skipped unless started by the test below.
TEST(StoreVerifiedCrashChild, ImportsObservedUntilKilled) {
  const char* root = std::getenv(kVerifiedCrashVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  const auto blob = make_blob(kSize, kSeed);
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  rt->block_on([&]() -> asio::awaitable<void> {
    auto start = start_fs_store(root);
    auto started = co_await std::move(start);
    if (!started) co_return;
    StoreClient c = started->client;
    auto observe = c.call_items(ObserveRequest{blob.hash}, 4);
    auto observed = co_await std::move(observe);
    auto call = c.call_updates(ImportTrellaneRequest{blob.hash, blob.size()}, 32);
    auto opened = co_await std::move(call);
    if (!observed || !opened) co_return;
    auto [go_tx, go_rx] = platform::async::channel<int>(1);
    auto feeder = platform::async::spawn(
        feed(std::move(opened->first), encoder_items(blob, ChunkRangeSet::all()), std::move(go_rx)),
        platform::async::Placement::spread());
    const ChunkRangeSet first_batch = *ChunkRangeSet::from_boundaries({0, 32});
    bool synced = false;
    for (;;) {
      auto recv = observed->recv();
      auto update = co_await std::move(recv);
      if (!update) co_return;
      if (!synced && !update->ranges().is_subset_of(first_batch)) {
        auto sync = c.call_once(SyncDbRequest{});
        auto done = co_await std::move(sync);
        if (!done || !done->has_value()) co_return;
        synced = true;
      }
      if (!synced) continue;
      say("have" + boundaries_text(update->ranges()));
      (void)go_tx.try_send(1);
    }
  }());
}

// Reads the child's lines until the `reports`-th "have" line or "fed" (everything sent but the end);
// returns the last "have" line's boundaries (bounded: 30 s).
std::optional<ChunkRangeSet> read_reports(int fd, int reports, bool& fed, std::string& text) {
  std::optional<ChunkRangeSet> last;
  int seen = 0;
  std::size_t at = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (std::size_t eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1) {
      const std::string line = text.substr(at, eol - at);
      if (line == "fed") fed = true;
      if (line.rfind("have", 0) == 0) {
        last = parse_boundaries(line.substr(4));
        ++seen;
      }
      if (fed || seen >= reports) return last;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return last;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return last;
}

TEST(StoreVerifiedCrash, AnImportKilledAfterASyncLeavesTheSyncedChunksWhichExportVerifiedAndTheRestCompletesIt) {
  StoreRoot dir;
  const auto blob = make_blob(kSize, kSeed);
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int reports = 1 + static_cast<int>(std::mt19937(seed)() % 4);  // the moment of the kill
  int out = -1;
  const pid_t pid = start_child("StoreVerifiedCrashChild.ImportsObservedUntilKilled", kVerifiedCrashVar, dir.root().string(), out);
  ASSERT_GT(pid, 0);
  bool fed = false;
  std::string text;
  const auto last = read_reports(out, reports, fed, text);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << text;
  ASSERT_TRUE(last.has_value()) << "the child reported nothing after its sync: " << text;
  ASSERT_FALSE(last->is_empty());

  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  rt->block_on([&]() -> asio::awaitable<void> {
    auto start = start_fs_store(dir.root());
    auto started = co_await std::move(start);
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    StoreClient c = started->client;
    // The entry the sync committed loads; the bitfield is rebuilt from the files the kill left.
    auto observe = c.call_items(ObserveRequest{blob.hash}, 4);
    auto observed = co_await std::move(observe);
    EXPECT_TRUE(observed.has_value());
    if (!observed) co_return;
    auto recv = observed->recv();
    auto have = co_await std::move(recv);
    { auto done = std::move(*observed); }
    EXPECT_TRUE(have.has_value());
    if (!have) co_return;
    EXPECT_EQ(have->size(), kSize);
    EXPECT_TRUE(last->is_subset_of(have->ranges()))
        << "reported" << boundaries_text(*last) << ", reopened" << boundaries_text(have->ranges());
    EXPECT_FALSE(have->is_complete());
    // The chunks reported before the kill export verified.
    auto exporting = export_of(c, blob.hash, *last);
    auto items = co_await std::move(exporting);
    bool same = true;
    auto decoded = trellane::decode_ranges(wire(items), blob.hash.as_bytes(), *last,
                                           [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                                             same = same && std::equal(bytes.begin(), bytes.end(),
                                                                       blob.data.begin() + static_cast<std::ptrdiff_t>(offset));
                                           });
    EXPECT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(same);
    // The rest, imported, completes the blob.
    auto rest = ChunkRangeSet::all().difference(have->ranges());
    auto importing = import_items(c, blob.hash, blob.size(), encoder_items(blob, rest));
    auto imported = co_await std::move(importing);
    EXPECT_TRUE(imported);
    auto status_call = c.call_once(BlobStatusRequest{blob.hash});
    auto blob_status = co_await std::move(status_call);
    EXPECT_TRUE(blob_status && *blob_status == BlobStatusReply{BlobStatusReply::Complete{kSize}});
    auto whole_export = export_of(c, blob.hash, ChunkRangeSet::all());
    auto whole = co_await std::move(whole_export);
    std::vector<std::uint8_t> got(kSize);
    auto all = trellane::decode_ranges(wire(whole), blob.hash.as_bytes(), ChunkRangeSet::all(),
                                       [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                                         std::copy(bytes.begin(), bytes.end(), got.begin() + static_cast<std::ptrdiff_t>(offset));
                                       });
    EXPECT_TRUE(all && *all == kSize);
    EXPECT_TRUE(got == blob.data);
    { auto drop = std::move(c); }
    auto close = close_store(std::move(*started));
    co_await std::move(close);
  }());
}

}  // namespace
}  // namespace corvane_blobs::store::fs
