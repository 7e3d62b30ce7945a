#pragma once
// A metadata database on a real file for the metadata tests: the engine's page manager over the
// file, transactions begun and committed through it, and a fresh data directory with a delete set.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "corvane_blobs/store/fs/delete_set.h"
#include "corvane_blobs/store/fs/meta/meta_actor.h"
#include "mosk/file_backend.h"
#include "mosk/transaction_tracker.h"
#include "mosk/tree_store/page_store/page_manager.h"
#include "support/mosk/page_manager_fixture.h"

namespace corvane_blobs::store::fs::meta::testing {

using mosk::tree_store::page_store::PageManager;

// The engine state of one open database file, shared by the store handed to the actor and the test.
struct Engine {
  std::shared_ptr<PageManager> pages;
  std::shared_ptr<mosk::TransactionTracker> tracker;
  std::atomic<bool> fail_next_commit{false};
  std::atomic<int> commits{0};
  std::atomic<bool> closed{false};

  static std::shared_ptr<Engine> create(const std::filesystem::path& file);
  // Over any backend (memory, failing on demand), with the given geometry and cache.
  static std::shared_ptr<Engine> create_on(std::unique_ptr<mosk::StorageBackend> backend,
                                           const support::mosk::NewFileOptions& options = {});
};

// What the actor uses of the engine, counting commits and failing one on demand; the close only
// records that it happened.
class TestMetaStore final : public MetaStore {
 public:
  explicit TestMetaStore(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  mosk::Result<mosk::tree_store::ReadTransaction, platform::error::Error> begin_read() override;
  mosk::Result<std::unique_ptr<mosk::tree_store::WriteTransaction>, platform::error::Error> begin_write() override;
  mosk::Result<void, platform::error::Error> commit(std::unique_ptr<mosk::tree_store::WriteTransaction> txn) override;
  void close() override { engine_->closed = true; }

 private:
  std::shared_ptr<Engine> engine_;
};

// A per-process temporary directory holding "blobs.db" and "data".
class StoreDir {
 public:
  StoreDir() {
    char tmpl[] = "/tmp/kestrune-meta-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ / "data");
    paths_.data_path = root_ / "data";
    paths_.temp_path = root_ / "temp";
  }
  ~StoreDir() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path db() const { return root_ / "blobs.db"; }
  const PathOptions& paths() const { return paths_; }

 private:
  std::filesystem::path root_;
  PathOptions paths_;
};

}  // namespace corvane_blobs::store::fs::meta::testing
