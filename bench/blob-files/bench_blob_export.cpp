// Exports of one blob to a path through the store's request channel (StoreClient::export_path, then
// await_export_path), on a real "blobs.db" and real files; the store's start and close are not timed.
// One process does one step, so its peak RSS is that step's:
//
//   bench_blob_export import SRC DIR                     copies SRC into a fresh store in DIR (owned
//                                                        data) and prints its hash
//   bench_blob_export export DIR HASH TARGET copy|reference
//                                                        exports the blob to TARGET until `Finished`
//
// The export prints "seconds S cpu_seconds C rss_kib R": wall and CPU time (every thread of the
// process, user and system) from the request to `Finished`.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane_blobs/api/blobs/export_path.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/store/fs/fs_store.h"
#include "corvane_blobs/store/fs/finish_import.h"
#include "corvane_blobs/store/fs/import/import_path.h"
#include "corvane_blobs/store/fs/meta/meta_database.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "../support/meta_store.h"

namespace fs = corvane_blobs::store::fs;
namespace meta = corvane_blobs::store::fs::meta;
namespace blobs = corvane_blobs::api::blobs;
namespace asio = platform::async::asio;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_blob_export: %s\n", what.c_str());
  std::exit(1);
}

using Store = bench::MetaStore;

// CPU time of every thread of this process so far, user and system, in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

int import_blob(const std::string& src, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  Store store(dir);
  auto options = std::make_shared<fs::StoreOptions>(store.options);
  auto [tx, rx] = platform::async::channel<blobs::ImportProgressItem>(1 << 16);
  auto entry = store.rt->block_on(fs::import::import_path({src, blobs::ImportMode::Copy, corvane_blobs::format::ContentFormat::Raw, {}},
                                                          fs::import::ImportContext{options, &fs::real_file_system()}, tx));
  if (!entry) die("import: " + entry.error().message());
  const auto hash = entry->hash;
  corvane_blobs::util::TempTag tag(corvane_blobs::format::HashAndFormat{hash, corvane_blobs::format::ContentFormat::Raw});
  auto [ftx, frx] = platform::async::channel<blobs::ImportProgressItem>(4);
  store.rt->block_on(fs::finish_import(std::make_shared<fs::BlobFileHandle>(), store.ctx(hash), *store.db,
                                       std::move(*entry), std::move(tag), ftx));
  auto last = frx.try_recv();
  if (!last || !std::holds_alternative<blobs::ImportProgressItem::Finished>(last->value)) die("finishing the import failed");
  std::printf("%s\n", hash.to_hex().c_str());
  return 0;
}

int export_blob(const std::filesystem::path& dir, const std::string& hex, const std::string& target, const std::string& mode) {
  const auto hash = bench::read_hash(hex);
  const auto how = mode == "reference" ? blobs::ExportMode::TryReference : blobs::ExportMode::Copy;
  auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
  double secs = -1;
  double cpu = -1;
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await fs::start_fs_store(dir);
    if (!started) die("store start: " + started.error().message());
    {
      // Through the store's request channel, as a receiving command asks for it.
      const auto start = Clock::now();
      const double cpu_start = cpu_seconds();
      auto progress = started->client.export_path(blobs::ExportPathRequest{hash, how, target});
      auto done = blobs::await_export_path(std::move(progress));
      auto size = co_await std::move(done);
      if (!size) die("export: " + size.error().report());
      secs = std::chrono::duration<double>(Clock::now() - start).count();
      cpu = cpu_seconds() - cpu_start;
    }
    { auto drop = std::move(started->client); }
    auto close = started->owner.close(std::chrono::seconds(30));
    (void)co_await std::move(close);
  }());
  std::printf("seconds %.4f cpu_seconds %.4f rss_kib %ld\n", secs, cpu, bench::rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "import") return import_blob(args[1], args[2]);
  if (args.size() == 5 && args[0] == "export") return export_blob(args[1], args[2], args[3], args[4]);
  std::fprintf(stderr, "usage: bench_blob_export import SRC DIR | export DIR HASH TARGET copy|reference\n");
  return 2;
}
