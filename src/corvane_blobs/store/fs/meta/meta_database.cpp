/*
 * Puts the metadata actor on top of the mosk engine. Opening locks the file first, then opens the
 * engine on it, and finally wraps the database in a store that the new actor owns. From then on
 * the actor works through that store: it begins a transaction, and hands a write transaction back
 * to be committed. Failures of these transaction calls lose their engine type but keep the
 * original error as their cause.
 */
#include "corvane_blobs/store/fs/meta/meta_database.h"

namespace corvane_blobs::store::fs::meta {

namespace {
constexpr std::uint32_t kPageSize = 4096;
constexpr std::uint64_t kCacheSize = 1ULL << 30;

// The message is read before the error is moved into the cause; the other order would read a
// moved-from object.
template <class E>
platform::error::Error erased(E err) {
  platform::error::Error out(err.message());
  out.set_cause(std::move(err));
  return out;
}
}  // namespace

// Must not be called after close(), which empties db_ and so trips the assertion.
mosk::Result<mosk::tree_store::ReadTransaction, platform::error::Error> MoskMetaStore::begin_read() {
  KESTRUNE_ASSERT(db_ != nullptr, "database not open");
  auto txn = db_->begin_read();
  if (!txn) return mosk::unexpected(erased(std::move(txn.error())));
  return std::move(*txn);
}

mosk::Result<std::unique_ptr<mosk::tree_store::WriteTransaction>, platform::error::Error> MoskMetaStore::begin_write() {
  KESTRUNE_ASSERT(db_ != nullptr, "database not open");
  auto txn = db_->begin_write();
  if (!txn) return mosk::unexpected(erased(std::move(txn.error())));
  return std::move(*txn);
}

// Takes the transaction over, so after a failed commit the caller has nothing left to retry with
// and must begin a new one.
mosk::Result<void, platform::error::Error> MoskMetaStore::commit(std::unique_ptr<mosk::tree_store::WriteTransaction> txn) {
  auto ok = mosk::tree_store::commit_write_transaction(std::move(txn));
  if (!ok) return mosk::unexpected(erased(std::move(ok.error())));
  return {};
}

platform::error::Result<MetaActor, ActorError> open_meta_database(const std::filesystem::path& path,
                                                                  platform::async::Receiver<MetaCommand> rx,
                                                                  std::shared_ptr<DeleteSet> ds,
                                                                  MetaActorOptions options,
                                                                  const mosk::RepairCallback& repair) {
  // The lock comes before the engine open, so a repair during that open already runs under it.
  auto backend = lock_meta_database_file(path);
  if (!backend) return platform::error::unexpected(std::move(backend.error()));
  auto db = mosk::open_database(std::move(*backend), true, kPageSize, std::nullopt, kCacheSize, repair);
  if (!db) {
    // Told apart from other engine errors because the user has to act on it; a file of version 2
    // gives "migration from mosk v2 no longer supported" and the advice.
    if (db.error().kind() == mosk::DatabaseErrorKind::UpgradeRequired) {
      return platform::error::unexpected(ActorError::other(
          platform::error::Error("migration from mosk v" + std::to_string(db.error().version()) +
                                 " no longer supported; upgrade with an older mosk version first")));
    }
    return platform::error::unexpected(ActorError::database(std::move(db.error())));
  }
  return start_meta_actor(std::make_unique<MoskMetaStore>(std::move(*db)), std::move(rx), std::move(ds),
                          std::move(options));
}

}  // namespace corvane_blobs::store::fs::meta
