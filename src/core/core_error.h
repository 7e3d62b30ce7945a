#pragma once
// The error of the application core: data directory, identity key, local database and the checks on
// what users type. Messages are the user-facing sentences; SQLite failures carry SQLite's message.

#include "platform/error/error.h"

namespace core {

enum class CoreKind {
  NoDataDir,        // "cannot determine a data directory"
  Io,               // a file-system failure (the IoError is the cause, or the message itself)
  IdentityRead,     // "reading identity key"
  IdentityCorrupt,  // "identity.key is corrupted (wrong size)"
  Database,         // SQLite refused an open, a pragma, a statement or a row
  InvalidInput,     // a name, device text or preference the user gave is not acceptable
};

class CoreError : public platform::error::KindedError<CoreKind> {
 public:
  CoreError(CoreKind kind, std::string message, platform::error::Location where = platform::error::Location::current())
      : KindedError(kind, std::move(message), where) {}

  bool is_database() const noexcept { return kind() == CoreKind::Database; }
};

template <class T>
using CoreResult = platform::error::Result<T, CoreError>;

}  // namespace core
