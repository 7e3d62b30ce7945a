#include "meta_fixture.h"

#include "platform/error/assert.h"

namespace corvane_blobs::store::fs::meta::testing {

std::shared_ptr<Engine> Engine::create(const std::filesystem::path& file) {
  auto fd = mosk::open_database_file(file.string());
  KESTRUNE_ASSERT(fd.has_value(), "database file opens");
  auto backend = mosk::lock_database_file(*fd, false);
  KESTRUNE_ASSERT(backend.has_value(), "database file locks");
  return create_on(std::move(*backend));
}

std::shared_ptr<Engine> Engine::create_on(std::unique_ptr<mosk::StorageBackend> backend,
                                          const support::mosk::NewFileOptions& options) {
  auto engine = std::make_shared<Engine>();
  engine->pages = support::mosk::new_page_manager(std::move(backend), options);
  auto last = engine->pages->last_committed_transaction_id();
  KESTRUNE_ASSERT(last.has_value(), "fresh file has a commit");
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
  if (engine_->fail_next_commit.exchange(false)) return mosk::unexpected(platform::error::Error("injected commit failure"));
  auto user = txn->with_user_tables(
      [](mosk::tree_store::TableTree& cat) -> mosk::Result<std::optional<mosk::tree_store::page_store::TreeRoot>,
                                                           mosk::StorageError> {
        if (auto r = cat.flush_pending_updates(); !r) return mosk::unexpected(std::move(r.error()));
        return cat.finalize_dirty_checksums();
      });
  if (!user) return mosk::unexpected(platform::error::Error(user.error().message()));
  auto ok = txn->page_manager().commit(*user, txn->page_manager().get_system_root(), txn->transaction_id(), false,
                                       mosk::tree_store::page_store::ShrinkPolicy::Never);
  if (!ok) return mosk::unexpected(platform::error::Error(ok.error().message()));
  txn->set_completed();
  for (const auto& state : {txn->user_state(), txn->system_state()}) {
    std::lock_guard lock(state->allocated.mutex);
    if (state->allocated.tracker.state() != mosk::tree_store::page_store::AllocatedPageTracker::State::Closed) {
      state->allocated.tracker.close();
    }
  }
  ++engine_->commits;
  return {};
}

}  // namespace corvane_blobs::store::fs::meta::testing
