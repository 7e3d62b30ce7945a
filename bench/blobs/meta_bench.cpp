// Metadata writes of the blob store: bursts of 1, 100 and 10,000 entry-state updates sent to the
// metadata actor on a real "blobs.db", each burst followed by a sync that is answered once every write
// of the burst is committed. Reported as entries committed per second (median of the repetitions),
// with the default batch limits (1000 commands or 0.5 s per write transaction). Anchor from the same
// run and disk: one 4 KiB write followed by fdatasync, the least a durable commit costs.
//
// Usage: bench_blobs_meta DIR  (a directory on the disk to measure; a fresh subdirectory is used)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane_blobs/store/fs/meta/meta_database.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace meta = corvane_blobs::store::fs::meta;
namespace fs = corvane_blobs::store::fs;
namespace asio = platform::async::asio;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::Hash hash_of(std::uint64_t n) {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  b[31] = 0x5a;
  return fs::Hash(b);
}

// Seconds from the first update of the burst until the sync after it is answered.
asio::awaitable<double> burst(meta::MetaDb& db, std::uint64_t first, std::uint64_t count) {
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto op = db.merge_nowait(hash_of(first + i), fs::EntryState::complete(fs::OwnedData{20000 + i}, fs::OwnedOutboard{}));
    auto sent = co_await std::move(op);
    if (!sent) std::abort();
  }
  auto [tx, rx] = platform::async::oneshot<corvane_blobs::api::blobs::IoResult<void>>();
  auto send = db.send(meta::MetaCommand::of(meta::SyncDb{{}, std::move(tx), {}, {}}));
  if (!co_await std::move(send)) std::abort();
  auto wait = rx.recv();
  auto reply = co_await std::move(wait);
  if (!reply || !*reply) std::abort();
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

double fsync_anchor(const std::filesystem::path& dir) {
  const auto path = dir / "anchor";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> page(4096, 'a');
  std::vector<double> runs;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    if (::pwrite(fd, page.data(), page.size(), 4096 * (i % 4)) != 4096 || ::fdatasync(fd) != 0) std::abort();
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(fd);
  return median(runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const auto dir = std::filesystem::path(argv[1]) / "bench-blobs-meta";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "data");
  fs::OpenFileRegistry registry;
  fs::PathOptions paths{dir / "data", dir / "temp"};
  auto ds = std::make_shared<fs::DeleteSet>(paths, fs::real_file_system(), registry);
  auto [db, rx] = meta::meta_channel();
  auto actor = meta::open_meta_database(dir / "blobs.db", std::move(rx), ds);
  if (!actor) {
    std::fprintf(stderr, "open: %s\n", actor.error().chain().c_str());
    return 1;
  }
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  auto handle = platform::async::spawn(*rt, meta::meta_actor_handle(std::move(*actor)));

  std::printf("%-28s %14s %12s\n", "burst (updates)", "entries/s", "ms/burst");
  std::uint64_t next = 0;
  for (auto [count, reps] : {std::pair<std::uint64_t, int>{1, 30}, {100, 15}, {10000, 5}}) {
    std::vector<double> secs;
    for (int r = 0; r < reps; ++r) {
      secs.push_back(rt->block_on(burst(db, next, count)));
      next += count;
    }
    const double s = median(secs);
    std::printf("%-28s %14.0f %12.2f\n", ("burst " + std::to_string(count)).c_str(), count / s, s * 1e3);
  }
  std::printf("anchor: 4 KiB write + fdatasync %.2f ms\n", fsync_anchor(dir) * 1e3);

  db = meta::MetaDb(platform::async::Sender<meta::MetaCommand>(nullptr));
  auto ended = rt->block_on([](platform::async::JoinHandle<platform::error::Result<void, meta::ActorError>> h)
                                -> asio::awaitable<bool> {
    auto op = h.join();
    auto r = co_await std::move(op);
    co_return r && *r;
  }(std::move(handle)));
  std::filesystem::remove_all(dir);
  return ended ? 0 : 1;
}
