#pragma once
// A store directory with a metadata actor running on a real blobs.db and the delete set, for tests that
// drive the per-blob bodies (finishing an import, exports) without the store's main loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "corvane_blobs/store/fs/delete_set.h"
#include "corvane_blobs/store/fs/import/import_path.h"
#include "corvane_blobs/store/fs/meta/meta_fixture.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace corvane_blobs::store::fs::testing {

class StoreMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
    std::filesystem::create_directories(dir_.options.path.temp_path);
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
  // Closes the metadata channel and waits for the actor to commit and stop.
  void stop_meta() {
    db_.reset();
    if (actor_) {
      rt_->block_on([](platform::async::JoinHandle<platform::error::Result<void, meta::ActorError>> h)
                        -> platform::async::asio::awaitable<void> {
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

  trellane_file::testing::StoreDir dir_;
  std::unique_ptr<platform::async::Runtime> rt_;
  std::shared_ptr<meta::testing::Engine> engine_;
  std::shared_ptr<DeleteSet> ds_;
  std::optional<meta::MetaDb> db_;
  std::optional<platform::async::JoinHandle<platform::error::Result<void, meta::ActorError>>> actor_;
};

}  // namespace corvane_blobs::store::fs::testing
