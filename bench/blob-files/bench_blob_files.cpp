// The blob store's import of a file, timed in-process.
//   kestrune_bench_blob_files import FILE copy|reference ROUNDS STORE_DIR
//     prints "seconds S hash HEX": the best of ROUNDS imports of FILE into a fresh store under
//     STORE_DIR (removed between rounds), from the request to `Finished`: the import step (copy or
//     reference, hash, outboard file, temporary files synced) and the finishing the hash's entity runs
//     (renames, data directory synced, entry recorded in blobs.db).
//   kestrune_bench_blob_files rss FILE copy|reference STORE_DIR
//     one import, then prints "peak_rss_kib N" of this process.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "corvane_blobs/store/fs/delete_set.h"
#include "corvane_blobs/store/fs/finish_import.h"
#include "corvane_blobs/store/fs/import/import_path.h"
#include "corvane_blobs/store/fs/meta/meta_database.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "../support/meta_store.h"

namespace {

namespace fs = corvane_blobs::store::fs;
namespace import = corvane_blobs::store::fs::import;
namespace meta = corvane_blobs::store::fs::meta;
namespace asio = platform::async::asio;
using corvane_blobs::api::blobs::ImportMode;
using corvane_blobs::api::blobs::ImportPathRequest;

using Store = bench::MetaStore;

// The import and its finishing, as the import task and the hash's entity run them: the hash, or
// empty on failure.
asio::awaitable<std::string> import_and_finish(Store& store, ImportPathRequest request) {
  auto options = std::make_shared<const fs::StoreOptions>(store.options);
  import::ImportContext ctx{options};
  // A requester that reads its progress stream as it comes.
  auto [tx, rx] = platform::async::channel<import::ImportProgressItem>(32);
  auto reader = platform::async::spawn([](platform::async::Receiver<import::ImportProgressItem> rx)
                                           -> asio::awaitable<std::string> {
    std::string hash;
    for (;;) {
      auto next = rx.recv();
      auto item = co_await std::move(next);
      if (!item) co_return hash;
      if (auto* f = std::get_if<import::ImportProgressItem::Finished>(&item->value)) hash = f->tag.hash().to_hex();
      if (auto* e = std::get_if<import::ImportProgressItem::Failed>(&item->value)) {
        std::fprintf(stderr, "import failed: %s\n", e->error.message().c_str());
      }
    }
  }(std::move(rx)));
  auto op = import::import_path(std::move(request), ctx, tx);
  auto entry = co_await std::move(op);
  if (entry) {
    const auto hash = entry->hash;
    corvane_blobs::util::TempTag tag(corvane_blobs::format::HashAndFormat{hash, entry->format});
    auto finish = fs::finish_import(std::make_shared<fs::BlobFileHandle>(), store.ctx(hash), *store.db,
                                    std::move(*entry), std::move(tag), std::move(tx));
    co_await std::move(finish);
  } else {
    std::fprintf(stderr, "import failed: %s\n", entry.error().message().c_str());
    { auto gone = std::move(tx); }
  }
  auto joined = reader.join();
  auto hash = co_await std::move(joined);
  co_return hash ? *hash : std::string();
}

// One import into a fresh store at `root`, from the request to `Finished`; the elapsed seconds, or a
// negative value on failure.
double import_once(const std::string& file, ImportMode mode, const std::filesystem::path& root, std::string* hash) {
  std::filesystem::remove_all(root);
  Store store(root);
  const auto t0 = std::chrono::steady_clock::now();
  *hash = store.rt->block_on(import_and_finish(store, ImportPathRequest{file, mode, corvane_blobs::format::ContentFormat::Raw, {}}));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return hash->empty() ? -1 : secs;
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
