// The blob store's import of a file, timed in-process.
//   kestrune_bench_blob_files import FILE copy|reference ROUNDS STORE_DIR
//     prints "seconds S hash HEX": the best of ROUNDS imports of FILE into a fresh store under
//     STORE_DIR (removed between rounds), from the start of the import to its entry (hash, outboard
//     file, temporary data file synced).
//   kestrune_bench_blob_files rss FILE copy|reference STORE_DIR
//     one import, then prints "peak_rss_kib N" of this process.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "corvane_blobs/store/fs/import/import_path.h"
#include "platform/async/runtime.h"

namespace {

namespace import = corvane_blobs::store::fs::import;
using corvane_blobs::api::blobs::ImportMode;
using corvane_blobs::api::blobs::ImportPathRequest;

// One import into a fresh store at `root`; the elapsed seconds, or a negative value on failure.
double import_once(platform::async::Runtime& rt, const std::string& file, ImportMode mode,
                   const std::filesystem::path& root, std::string* hash) {
  std::filesystem::remove_all(root);
  auto options = std::make_shared<corvane_blobs::store::fs::StoreOptions>(
      corvane_blobs::store::fs::StoreOptions::new_(root));
  std::filesystem::create_directories(options->path.data_path);
  std::filesystem::create_directories(options->path.temp_path);
  import::ImportContext ctx{options};
  const auto t0 = std::chrono::steady_clock::now();
  auto entry = rt.block_on([](ImportPathRequest request, import::ImportContext ctx)
                               -> platform::async::asio::awaitable<corvane_blobs::store::fs::IoResult<import::ImportEntry>> {
    // A requester that reads its progress stream as it comes.
    auto [tx, rx] = platform::async::channel<import::ImportProgressItem>(32);
    auto op = import::import_path(std::move(request), ctx, std::move(tx));
    auto result = co_await std::move(op);
    while (rx.try_recv()) {
    }
    co_return result;
  }(ImportPathRequest{file, mode, corvane_blobs::format::ContentFormat::Raw, {}}, ctx));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!entry) {
    std::fprintf(stderr, "import failed: %s\n", entry.error().message().c_str());
    return -1;
  }
  *hash = entry->hash.to_hex();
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
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 1}));
  double best = -1;
  std::string hash;
  for (int i = 0; i < rounds; ++i) {
    const double s = import_once(*rt, file, mode, root, &hash);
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
