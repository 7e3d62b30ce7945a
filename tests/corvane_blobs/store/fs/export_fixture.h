#pragma once
// A store directory with a running metadata actor on a real blobs.db, blobs brought in through the real
// imports (a copied file: owned data; a referenced file: outside data; bytes: inline) and through
// verified batches (partial blobs), for the tests of the export commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane_blobs/store/fs/finish_import.h"
#include "corvane_blobs/store/fs/import/import_bytes.h"
#include "corvane_blobs/store/fs/import/import_path.h"
#include "corvane_blobs/store/fs/meta/meta_fixture.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace corvane_blobs::store::fs::testing {

using api::blobs::ImportMode;
using import::ImportEntry;
using import::ImportProgressItem;
using trellane_file::testing::make_blob;
using trellane_file::testing::TestBlob;
namespace stdfs = std::filesystem;

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
    stdfs::create_directories(dir_.options.path.temp_path);
    start_meta();
  }
  void TearDown() override {
    stop_meta();
    rt_.reset();
  }
  void start_meta() {
    engine_ = meta::testing::Engine::create(dir_.root / "blobs.db");
    ds_ = std::make_shared<DeleteSet>(dir_.options.path, real_file_system(), dir_.registry);
    auto [db, rx] = meta::meta_channel();
    auto actor = meta::start_meta_actor(std::make_unique<meta::testing::TestMetaStore>(engine_), std::move(rx), ds_,
                                        meta::MetaActorOptions{});
    ASSERT_TRUE(actor) << actor.error().message();
    actor_.emplace(platform::async::spawn(*rt_, meta::meta_actor_handle(std::move(*actor))));
    db_.emplace(std::move(db));
  }
  void stop_meta() {
    db_.reset();
    if (actor_) {
      rt_->block_on([](platform::async::JoinHandle<platform::error::Result<void, meta::ActorError>> h)
                        -> asio::awaitable<void> {
        auto op = h.join();
        (void)co_await std::move(op);
      }(std::move(*actor_)));
      actor_.reset();
    }
    engine_.reset();
  }

  import::ImportContext import_ctx() {
    auto o = std::make_shared<StoreOptions>(dir_.options);
    return import::ImportContext{o, &dir_.fs};
  }
  void finish(ImportEntry entry) {
    auto [tx, rx] = platform::async::channel<ImportProgressItem>(4);
    const Hash hash = entry.hash;
    ::corvane_blobs::util::TempTag tag(format::HashAndFormat{hash, format::ContentFormat::Raw});
    rt_->block_on(finish_import(std::make_shared<BlobFileHandle>(), dir_.ctx(hash), *db_, std::move(entry),
                                std::move(tag), tx));
    auto item = rx.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<ImportProgressItem::Finished>(item->value));
  }
  // Imports the file at `path` (copied into the store, or referenced where it is) and records it.
  void import_file(const stdfs::path& path, ImportMode mode) {
    auto [tx, rx] = platform::async::channel<ImportProgressItem>(4096);
    auto r = rt_->block_on(import::import_path({path, mode, format::ContentFormat::Raw, {}}, import_ctx(), tx));
    ASSERT_TRUE(r) << r.error().message();
    finish(std::move(*r));
  }
  void import_memory(std::vector<std::uint8_t> data) {
    auto [tx, rx] = platform::async::channel<ImportProgressItem>(4096);
    auto r = rt_->block_on(import::import_bytes({api::blobs::Bytes(std::move(data)), format::ContentFormat::Raw, {}},
                                                import_ctx(), tx));
    ASSERT_TRUE(r) << r.error().message();
    finish(std::move(*r));
  }
  // A file outside the store holding `data`.
  stdfs::path outside(std::span<const std::uint8_t> data, const std::string& name) {
    const auto p = dir_.root / name;
    stdfs::create_directories(p.parent_path());
    dir_.write(p, data);
    return p;
  }
  // The blob in owned files (copied in from a file that is then removed).
  TestBlob owned_blob(std::uint64_t size, std::uint8_t seed) {
    auto b = make_blob(size, seed);
    const auto src = outside(b.data, "in-" + std::to_string(seed));
    import_file(src, ImportMode::Copy);
    stdfs::remove(src);
    return b;
  }
  // The blob referenced at `path` (written there first).
  TestBlob external_blob(std::uint64_t size, std::uint8_t seed, const stdfs::path& path) {
    auto b = make_blob(size, seed);
    stdfs::create_directories(path.parent_path());
    dir_.write(path, b.data);
    import_file(path, ImportMode::TryReference);
    return b;
  }
  // A partial blob holding the given 16 KiB groups, written by verified batches through `handle`.
  void write_groups(const TestBlob& b, std::shared_ptr<BlobFileHandle> handle, std::initializer_list<std::uint64_t> groups) {
    rt_->block_on(load_trellane_file_state(handle, dir_.ctx(b.hash), *db_));
    auto wrote = rt_->block_on(write_batch(handle, dir_.ctx(b.hash), *db_, trellane_file::testing::batch(b, true, groups),
                                           trellane_file::testing::received(b, groups)));
    ASSERT_TRUE(wrote) << wrote.error().message();
  }

  std::optional<EntryState> entry_of(const Hash& hash) {
    auto got = rt_->block_on(db_->get(hash));
    EXPECT_TRUE(got);
    return got ? std::move(*got) : std::nullopt;
  }
  std::vector<std::string> external_paths(const Hash& hash) {
    auto s = entry_of(hash);
    if (!s || !s->as_complete()) return {};
    const auto* e = std::get_if<ExternalData>(&s->as_complete()->data_location);
    return e ? e->paths : std::vector<std::string>{"(not external)"};
  }

  trellane_file::testing::StoreDir dir_;
  std::unique_ptr<platform::async::Runtime> rt_;
  std::shared_ptr<meta::testing::Engine> engine_;
  std::shared_ptr<DeleteSet> ds_;
  std::optional<meta::MetaDb> db_;
  std::optional<platform::async::JoinHandle<platform::error::Result<void, meta::ActorError>>> actor_;
};

}  // namespace corvane_blobs::store::fs::testing
