/*
 * Sets up an engine on a file or a given backend and lets the actor's store begin and commit
 * transactions on it, turning engine errors into platform errors. Store and tests share one page
 * manager and one tracker, so a test can read directly what the actor has committed.
 */
#include "meta_fixture.h"

#include "platform/error/assert.h"

namespace corvane_blobs::store::fs::meta::testing {

std::shared_ptr<Engine> Engine::create(const std::filesystem::path& file) {
  auto fd = mosk::open_database_file(file.string());
  KESTRUNE_ASSERT(fd.has_value(), "database file opens");
  auto backend = mosk::lock_database_file(*fd, false);
  KESTRUNE_ASSERT(backend.has_value(), "database file locks");
  // The locked backend moves into the page manager, so the lock lasts as long as that does.
  return create_on(std::move(*backend));
}

std::shared_ptr<Engine> Engine::create_on(std::unique_ptr<mosk::StorageBackend> backend,
                                          const support::mosk::NewFileOptions& options) {
  auto engine = std::make_shared<Engine>();
  engine->pages = support::mosk::new_page_manager(std::move(backend), options);
  auto last = engine->pages->last_committed_transaction_id();
  KESTRUNE_ASSERT(last.has_value(), "fresh file has a commit");
  // Numbering continues after the file's last commit, so new transactions do not reuse its id.
  engine->tracker = std::make_shared<mosk::TransactionTracker>(last->next());
  return engine;
}

mosk::Result<mosk::tree_store::ReadTransaction, platform::error::Error> TestMetaStore::begin_read() {
  auto txn = mosk::tree_store::begin_read_transaction(engine_->pages, engine_->tracker);
  if (!txn) return mosk::unexpected(platform::error::Error(txn.error().message()));
  return std::move(*txn);
}

mosk::Result<std::unique_ptr<mosk::tree_store::WriteTransaction>, platform::error::Error> TestMetaStore::begin_write() {
  auto txn = mosk::tree_store::begin_write_transaction(engine_->pages, engine_->tracker);
  if (!txn) return mosk::unexpected(platform::error::Error(txn.error().message()));
  return std::move(*txn);
}

mosk::Result<void, platform::error::Error> TestMetaStore::commit(
    std::unique_ptr<mosk::tree_store::WriteTransaction> txn) {
  // The exchange clears the flag, so one commit fails and later ones work. The transaction is
  // dropped uncommitted.
  if (engine_->fail_next_commit.exchange(false)) return mosk::unexpected(platform::error::Error("injected commit failure"));
  auto ok = mosk::tree_store::commit_write_transaction(std::move(txn));
  if (!ok) return mosk::unexpected(platform::error::Error(ok.error().message()));
  // Reached on success only, so failed commits are not counted.
  ++engine_->commits;
  return {};
}

}  // namespace corvane_blobs::store::fs::meta::testing
