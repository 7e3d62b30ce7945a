#pragma once
// The error of the metadata actor and of every metadata command. Each variant but `Inconsistent`
// keeps the engine error (or other error) that caused it as its cause; the message is the variant's
// display text ("storage error: ...", "inconsistent database state: ...", "ActorError::Other").

#include <string>

#include "mosk/error.h"
#include "mosk/tree_store/table_error.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::store::fs::meta {

enum class ActorErrorKind { Table, Database, Transaction, Commit, Storage, Inconsistent, Other };

class ActorError : public platform::error::KindedError<ActorErrorKind> {
 public:
  using Location = platform::error::Location;

  static ActorError table(mosk::tree_store::TableError source, Location where = Location::current());
  static ActorError database(mosk::DatabaseError source, Location where = Location::current());
  static ActorError transaction(platform::error::Error source, Location where = Location::current());
  static ActorError commit(platform::error::Error source, Location where = Location::current());
  static ActorError storage(mosk::StorageError source, Location where = Location::current());
  // `msg` without the prefix, e.g. "validated size mismatch 10 20".
  static ActorError inconsistent(std::string msg, Location where = Location::current());
  static ActorError other(platform::error::Error source, Location where = Location::current());

  // The text of an inconsistency, empty for other kinds.
  const std::string& msg() const noexcept { return msg_; }

 private:
  ActorError(ActorErrorKind kind, std::string message, Location where) : KindedError(kind, std::move(message), where) {}
  std::string msg_;
};

// How an actor error reaches a requester: kind other, with the actor error as its cause.
platform::error::IoError actor_error_to_io(ActorError err);

}  // namespace corvane_blobs::store::fs::meta
