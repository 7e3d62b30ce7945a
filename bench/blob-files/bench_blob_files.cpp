// The blob store's import of a file, timed in-process through the store's request channel, as the
// client API sends it (StoreClient::import_path, then the progress stream read to `Finished`).
//   kestrune_bench_blob_files import FILE copy|reference ROUNDS STORE_DIR
//     prints "seconds S hash HEX": the best of ROUNDS imports of FILE into a fresh store under
//     STORE_DIR (removed between rounds; its start and close are not timed), from the request to
//     `Finished`: the import task (copy or reference, hash, outboard file, temporary files synced)
//     and the finishing the hash's entity runs (renames, data directory synced, entry recorded in
//     blobs.db).
//   kestrune_bench_blob_files rss FILE copy|reference STORE_DIR
//     one import, then prints "peak_rss_kib N" of this process.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "platform/async/runtime.h"

namespace {

namespace fs = corvane_blobs::store::fs;
namespace blobs = corvane_blobs::api::blobs;
namespace asio = platform::async::asio;
using blobs::ImportMode;
using blobs::ImportPathRequest;
using namespace std::chrono_literals;

// One import into a fresh store at `root`, from the request to `Finished`; the elapsed seconds, or a
// negative value on failure. `hash` receives the blob's hash.
double import_once(const std::string& file, ImportMode mode, const std::filesystem::path& root, std::string* hash) {
  std::filesystem::remove_all(root);
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  double secs = -1;
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await fs::start_fs_store(root);
    if (!started) {
      std::fprintf(stderr, "store start failed: %s\n", started.error().message().c_str());
      co_return;
    }
    {
      const auto t0 = std::chrono::steady_clock::now();
      auto progress = started->client.import_path(ImportPathRequest{file, mode, blobs::ContentFormat::Raw, blobs::Scope::global()});
      auto done = blobs::await_import_done(std::move(progress));
      auto tag = co_await std::move(done);
      const auto t1 = std::chrono::steady_clock::now();
      if (tag) {
        secs = std::chrono::duration<double>(t1 - t0).count();
        *hash = tag->hash().to_hex();
      } else {
        std::fprintf(stderr, "import failed: %s\n", tag.error().report().c_str());
      }
    }
    { auto drop = std::move(started->client); }
    auto close = started->owner.close(30s);
    (void)co_await std::move(close);
  }());
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s import FILE copy|reference ROUNDS STORE_DIR | rss FILE copy|reference STORE_DIR\n",
                 argv[0]);
    return 2;
  }
  const bool timed = std::strcmp(argv[1], "import") == 0;
  const std::string file = argv[2];
  const ImportMode mode = std::strcmp(argv[3], "copy") == 0 ? ImportMode::Copy : ImportMode::TryReference;
  const int rounds = timed ? std::atoi(argv[4]) : 1;
  const std::filesystem::path root = std::filesystem::path(timed ? argv[5] : argv[4]) / "store";
  double best = -1;
  std::string hash;
  for (int i = 0; i < rounds; ++i) {
    const double s = import_once(file, mode, root, &hash);
    if (s < 0) return 1;
    if (best < 0 || s < best) best = s;
  }
  std::filesystem::remove_all(root);
  if (timed) {
    std::printf("seconds %.6f hash %s\n", best, hash.c_str());
  } else {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak_rss_kib %ld\n", ru.ru_maxrss);
  }
  return 0;
}
