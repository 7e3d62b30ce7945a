// The store's side of an in-process blob benchmark: a metadata actor on ROOT/blobs.db and the per-blob
// context, as the store's entities use them, without the store's main loop.
#pragma once

#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "corvane_blobs/store/fs/delete_set.h"
#include "corvane_blobs/store/fs/meta/meta_database.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace bench {

struct MetaStore {
  explicit MetaStore(const std::filesystem::path& root)
      : options(corvane_blobs::store::fs::StoreOptions::new_(root)) {
    namespace fs = corvane_blobs::store::fs;
    namespace meta = corvane_blobs::store::fs::meta;
    std::filesystem::create_directories(options.path.data_path);
    std::filesystem::create_directories(options.path.temp_path);
    ds = std::make_shared<fs::DeleteSet>(options.path, fs::real_file_system(), registry);
    auto [tx, rx] = meta::meta_channel();
    auto opened = meta::open_meta_database(root / "blobs.db", std::move(rx), ds);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().chain().c_str());
      std::exit(1);
    }
    rt = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
    actor.emplace(platform::async::spawn(*rt, meta::meta_actor_handle(std::move(*opened))));
    db.emplace(std::move(tx));
  }
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;

  // Closes the metadata channel and waits for the actor to commit and stop.
  ~MetaStore() {
    db.reset();
    rt->block_on([](Actor h) -> boost::asio::awaitable<void> {
      auto op = h.join();
      (void)co_await std::move(op);
    }(std::move(*actor)));
  }

  corvane_blobs::store::fs::trellane_file::StorageContext ctx(const corvane_blobs::store::fs::Hash& hash) {
    return corvane_blobs::store::fs::trellane_file::StorageContext{
        options, hash, corvane_blobs::store::fs::real_file_system(), registry, protect};
  }

  // Nothing is deleted while a benchmark runs, so nothing needs protecting.
  struct NoProtect final : corvane_blobs::store::fs::trellane_file::PendingDeletions {
    void protect(const corvane_blobs::store::fs::Hash&,
                 std::span<const corvane_blobs::store::fs::BlobFilePart>) override {}
  };
  using Actor = platform::async::JoinHandle<
      platform::error::Result<void, corvane_blobs::store::fs::meta::ActorError>>;

  corvane_blobs::store::fs::StoreOptions options;
  corvane_blobs::store::fs::OpenFileRegistry registry;
  NoProtect protect;
  std::shared_ptr<corvane_blobs::store::fs::DeleteSet> ds;
  std::unique_ptr<platform::async::Runtime> rt;
  std::optional<Actor> actor;
  std::optional<corvane_blobs::store::fs::meta::MetaDb> db;
};

// The hash named by its 64 lowercase hex digits, as the benchmarks print it.
inline corvane_blobs::store::fs::Hash read_hash(const std::string& hex) {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return corvane_blobs::store::fs::Hash(b);
}

// This process's peak resident set so far, in KiB.
inline long rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Waits for a task on `rt` to end, whatever its result.
template <class Handle>
void join(platform::async::Runtime& rt, Handle task) {
  rt.block_on([](Handle h) -> boost::asio::awaitable<void> {
    auto op = h.join();
    (void)co_await std::move(op);
  }(std::move(task)));
}

// Waits for a reader task that answers whether it saw its stream's final item; false also when it failed.
inline bool join_verdict(platform::async::Runtime& rt, platform::async::JoinHandle<bool> reader) {
  return rt.block_on([](platform::async::JoinHandle<bool> r) -> boost::asio::awaitable<bool> {
    auto op = r.join();
    auto got = co_await std::move(op);
    co_return got && *got;
  }(std::move(reader)));
}

}  // namespace bench
