#pragma once
// A blob store's per-blob side for tests of the entity command bodies: a runtime with 2 workers, a
// real metadata actor on a real "blobs.db", a store directory with real files, and a gate in front of
// the actor that counts lookups and can hold them back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "corvane_blobs/store/fs/blob_state.h"
#include "corvane_blobs/store/fs/meta/meta_fixture.h"
#include "corvane_blobs/store/fs/trellane_file/blob_fixture.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace corvane_blobs::store::fs::testing {

using trellane_file::testing::batch;
using trellane_file::testing::make_blob;
using trellane_file::testing::received;
using trellane_file::testing::TestBlob;

// Sits between the store side and the real metadata actor: counts `Get`s and, while `hold` is set,
// keeps them back until `release` (the database "is slow").
class GatedMeta {
 public:
  std::atomic<int> gets{0};
  std::atomic<bool> hold{false};

  asio::awaitable<void> run(platform::async::Receiver<meta::MetaCommand> rx, meta::MetaDb real) {
    for (;;) {
      auto next = rx.recv();
      auto command = co_await std::move(next);
      if (!command) co_return;
      const auto* read = std::get_if<meta::ReadCommand>(&command->value);
      if (read && std::holds_alternative<meta::Get>(*read)) {
        ++gets;
        if (hold) {
          std::lock_guard lock(mutex_);
          held_.push_back(std::move(*command));
          continue;
        }
      }
      auto forward = real.send(std::move(*command));
      (void)co_await std::move(forward);
    }
  }
  std::vector<meta::MetaCommand> take_held() {
    std::lock_guard lock(mutex_);
    return std::move(held_);
  }

 private:
  std::mutex mutex_;
  std::vector<meta::MetaCommand> held_;
};

// One store's per-blob side; `start` and `stop` bracket its use.
class TestStore {
 public:
  void start() {
    rt_ = std::move(*platform::async::Runtime::create({.worker_threads = 2}));
    engine_ = meta::testing::Engine::create(dir_.root / "blobs.db");
    ds_ = std::make_shared<DeleteSet>(dir_.options.path, real_file_system(), dir_.registry);
    auto [real_db, real_rx] = meta::meta_channel();
    auto actor = meta::start_meta_actor(std::make_unique<meta::testing::TestMetaStore>(engine_), std::move(real_rx),
                                        ds_, meta::MetaActorOptions{});
    ASSERT_TRUE(actor) << actor.error().message();
    actor_.emplace(platform::async::spawn(*rt_, meta::meta_actor_handle(std::move(*actor))));
    real_db_.emplace(real_db);
    auto [db, rx] = meta::meta_channel();
    db_.emplace(std::move(db));
    gate_task_.emplace(platform::async::spawn(*rt_, gate_.run(std::move(rx), std::move(real_db))));
  }
  void stop() {
    db_.reset();
    real_db_.reset();
    for (auto& held : gate_.take_held()) (void)held;
    if (gate_task_) run(join(std::move(*gate_task_)));
    if (actor_) (void)run(join(std::move(*actor_)));
    rt_.reset();
  }

  template <class T>
  static asio::awaitable<void> join(platform::async::JoinHandle<T> h) {
    auto op = h.join();
    (void)co_await std::move(op);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_->block_on(std::move(op));
  }

  std::shared_ptr<BlobFileHandle> handle() { return std::make_shared<BlobFileHandle>(); }
  void load(const std::shared_ptr<BlobFileHandle>& h, const Hash& hash) {
    run(load_trellane_file_state(h, dir_.ctx(hash), *db_));
  }
  void record(const Hash& hash, EntryState state) {
    auto ok = run(real_db_->update(hash, std::move(state)));
    ASSERT_TRUE(ok) << ok.error().message();
  }
  // Read through the store's side, behind every update it queued.
  std::optional<EntryState> entry(const Hash& hash) {
    auto got = run(db_->get(hash));
    EXPECT_TRUE(got);
    return got ? std::move(*got) : std::nullopt;
  }
  IoResult<void> write(const std::shared_ptr<BlobFileHandle>& h, const TestBlob& blob, bool parents,
                       std::initializer_list<std::uint64_t> groups) {
    return run(write_batch(h, dir_.ctx(blob.hash), *db_, batch(blob, parents, groups), received(blob, groups)));
  }
  // Waits (briefly) until the gate has seen `n` lookups.
  void await_gets(int n) {
    for (int i = 0; i < 2000 && gate_.gets < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gate_.gets, n);
  }
  // Hands the held lookups on to the real actor.
  void release() {
    gate_.hold = false;
    for (auto& command : gate_.take_held()) {
      auto sent = run(real_db_->send(std::move(command)));
      ASSERT_TRUE(sent);
    }
  }

  trellane_file::testing::StoreDir dir_;
  std::unique_ptr<platform::async::Runtime> rt_;
  std::shared_ptr<meta::testing::Engine> engine_;
  std::shared_ptr<DeleteSet> ds_;
  GatedMeta gate_;
  std::optional<meta::MetaDb> real_db_;
  std::optional<meta::MetaDb> db_;
  std::optional<platform::async::JoinHandle<void>> gate_task_;
  std::optional<platform::async::JoinHandle<platform::error::Result<void, meta::ActorError>>> actor_;
};

class StoreFixture : public ::testing::Test, public TestStore {
 public:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }
};

}  // namespace corvane_blobs::store::fs::testing
