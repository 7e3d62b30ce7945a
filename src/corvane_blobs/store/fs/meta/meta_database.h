#pragma once
// Opening the blob store's metadata database "blobs.db" on the engine, for the metadata actor.

#include <filesystem>
#include <memory>

#include "corvane_blobs/store/fs/meta/meta_actor.h"
#include "mosk/database.h"

namespace corvane_blobs::store::fs::meta {

// The engine's open database as the actor uses it. Dropping it closes the database.
class MoskMetaStore final : public MetaStore {
 public:
  explicit MoskMetaStore(std::unique_ptr<mosk::Database> db) : db_(std::move(db)) {}
  mosk::Result<mosk::tree_store::ReadTransaction, platform::error::Error> begin_read() override;
  mosk::Result<std::unique_ptr<mosk::tree_store::WriteTransaction>, platform::error::Error> begin_write() override;
  mosk::Result<void, platform::error::Error> commit(std::unique_ptr<mosk::tree_store::WriteTransaction> txn) override;
  void close() override { db_.reset(); }

 private:
  std::unique_ptr<mosk::Database> db_;
};

// Opens (creating when missing) and locks `path`, opens the engine database on it with 4096-byte pages
// and a 1 GiB page cache, creates the four tables in its first write transaction and returns the actor,
// ready to run. A file of an older engine format is refused with `Other`, "migration from mosk v{N} no
// longer supported; upgrade with an older mosk version first"; every other failure of the file, its
// lock or the engine is `Database`. On failure nothing stays open. `repair` sees the progress of a
// repair when the file was not closed cleanly (called on this thread, during the open).
platform::error::Result<MetaActor, ActorError> open_meta_database(
    const std::filesystem::path& path, platform::async::Receiver<MetaCommand> rx, std::shared_ptr<DeleteSet> ds,
    MetaActorOptions options = {}, const mosk::RepairCallback& repair = mosk::ignore_repair_progress);

}  // namespace corvane_blobs::store::fs::meta
