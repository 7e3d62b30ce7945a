/*
 * Builds the metadata actor's errors and converts them for requesters. The factories that take a
 * source put its text into the message or use a fixed one, then move the source in as the cause;
 * the text must be read before that move. `actor_error_to_io` follows the same order when it wraps
 * the finished error.
 */
#include "corvane_blobs/store/fs/meta/actor_error.h"

namespace corvane_blobs::store::fs::meta {

ActorError ActorError::table(mosk::tree_store::TableError source, Location where) {
  ActorError err(ActorErrorKind::Table, "table error: " + source.message(), where);
  err.set_cause(std::move(source));
  return err;
}
ActorError ActorError::database(mosk::DatabaseError source, Location where) {
  ActorError err(ActorErrorKind::Database, "database error: " + source.message(), where);
  err.set_cause(std::move(source));
  return err;
}
ActorError ActorError::transaction(platform::error::Error source, Location where) {
  ActorError err(ActorErrorKind::Transaction, "transaction error: " + source.message(), where);
  err.set_cause(std::move(source));
  return err;
}
ActorError ActorError::commit(platform::error::Error source, Location where) {
  ActorError err(ActorErrorKind::Commit, "commit error: " + source.message(), where);
  err.set_cause(std::move(source));
  return err;
}
ActorError ActorError::storage(mosk::StorageError source, Location where) {
  ActorError err(ActorErrorKind::Storage, "storage error: " + source.message(), where);
  err.set_cause(std::move(source));
  return err;
}
ActorError ActorError::inconsistent(std::string msg, Location where) {
  ActorError err(ActorErrorKind::Inconsistent, "inconsistent database state: " + msg, where);
  // The message has already copied `msg`, so it can be moved now: for "validated size mismatch 10
  // 20", `msg()` returns just that, while the message carries the prefix.
  err.msg_ = std::move(msg);
  return err;
}
ActorError ActorError::other(platform::error::Error source, Location where) {
  // The message is fixed, so the source's own text can be reached only through the cause.
  ActorError err(ActorErrorKind::Other, "ActorError::Other", where);
  err.set_cause(std::move(source));
  return err;
}

platform::error::IoError actor_error_to_io(ActorError err) {
  platform::error::IoError io(platform::error::IoKind::Other, err.message());
  io.set_cause(std::move(err));
  return io;
}

}  // namespace corvane_blobs::store::fs::meta
