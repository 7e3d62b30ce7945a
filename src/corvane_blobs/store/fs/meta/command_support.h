#pragma once
// What the read and the write command handlers share: the log target, the stored form of a hash key,
// replies to requesters that may have gone, and the error for a stored value that does not decode.

#include <string>
#include <utility>

#include "corvane_blobs/store/fs/meta/commands.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::store::fs::meta::detail {

inline constexpr const char* kTarget = "corvane_blobs::store::fs::meta";

using Outcome = platform::error::Result<void, ActorError>;

inline Bytes hash_key(const Hash& h) { return Bytes(h.as_bytes().data(), h.as_bytes().size()); }

template <class T>
void reply(blobs::Reply<T>& tx, T value) {
  (void)std::move(tx).send(std::move(value));  // a requester that has gone is ignored
}

// A stored value that does not decode: the database is damaged; the command must not go on.
inline ActorError damaged(const std::string& what, const platform::error::IoError& err) {
  return ActorError::storage(mosk::StorageError::corrupted(what + ": " + err.message()));
}

}  // namespace corvane_blobs::store::fs::meta::detail
