#pragma once
// The commands of the metadata actor and the bodies that serve them, in three groups: read-only
// (served in a read batch, or inside a write batch where they see its uncommitted changes), read-write
// (applied in a write batch that commits once at its end) and top-level (served between batches).
//
// A request the store forwards here travels as the store message it came in (`api::Message<R>`,
// named below after its command); the store's own commands (`Get`, `Update`, `Set`, `Snapshot`) are
// records of their own. Every command carries its reply channel and the log span of its sender,
// which the actor enters while it serves the command; a command that fails is never answered, its
// channel is dropped. Write commands reply once applied, before their batch commits: if the batch
// then fails, their changes are lost although they were acknowledged, and the actor stops.
//
// Each body runs to its end on the actor's task without waiting (replies go on one-shot channels,
// which never block), sends its reply itself once its table work has succeeded, and on failure sends
// none and returns the error that stops the actor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane_blobs/store/requests/store_message.h"
#include "corvane_blobs/store/fs/entry_state.h"
#include "corvane_blobs/store/fs/meta/actor_error.h"
#include "corvane_blobs/store/fs/meta/tables.h"
#include "platform/async/channel.h"
#include "platform/async/executor.h"
#include "platform/async/oneshot.h"
#include "platform/error/io_error.h"
#include "platform/log/owned_span.h"

namespace corvane_blobs::store::fs::meta {

namespace blobs = api::blobs;

using GetReply = platform::error::Result<std::optional<EntryState>, ActorError>;
using WriteReply = platform::error::Result<void, ActorError>;

// Read-only.
struct Get {
  Hash hash;
  blobs::Reply<GetReply> tx;
  platform::log::OwnedSpan span{};
};
using ListTags = api::Message<blobs::ListTagsRequest>;
using ClearProtected = api::Message<blobs::ClearProtectedRequest>;
using BlobStatus = api::Message<blobs::BlobStatusRequest>;
// Read-write. `state` carries the inline bytes.
struct Update {
  Hash hash;
  EntryState state;
  std::optional<blobs::Reply<WriteReply>> tx;
  platform::log::OwnedSpan span{};
};
struct Set {
  Hash hash;
  EntryState state;
  blobs::Reply<WriteReply> tx;
  platform::log::OwnedSpan span{};
};
using Delete = api::Message<blobs::BlobDeleteRequest>;
using SetTag = api::Message<blobs::SetTagRequest>;
using DeleteTags = api::Message<blobs::DeleteTagsRequest>;
using RenameTag = api::Message<blobs::RenameTagRequest>;
using CreateTag = api::Message<blobs::CreateTagRequest>;
// Top-level.
using SyncDb = api::Message<blobs::SyncDbRequest>;
using Shutdown = api::Message<blobs::ShutdownRequest>;
struct Snapshot {
  blobs::Reply<std::unique_ptr<ReadMetaTables>> tx;
  platform::log::OwnedSpan span{};
};

using ReadCommand = std::variant<Get, ListTags, ClearProtected, BlobStatus>;
using WriteCommand = std::variant<Update, Set, Delete, SetTag, DeleteTags, RenameTag, CreateTag>;
using TopLevelCommand = std::variant<SyncDb, Shutdown, Snapshot>;

// Whether the actor takes `C` as a command of one of its groups.
template <class C>
concept Command = std::is_constructible_v<ReadCommand, C> || std::is_constructible_v<WriteCommand, C> ||
                  std::is_constructible_v<TopLevelCommand, C>;

struct MetaCommand {
  std::variant<ReadCommand, WriteCommand, TopLevelCommand> value;

  template <class C>
  static MetaCommand of(C command) {
    if constexpr (std::is_constructible_v<ReadCommand, C>) {
      return MetaCommand{ReadCommand(std::move(command))};
    } else if constexpr (std::is_constructible_v<WriteCommand, C>) {
      return MetaCommand{WriteCommand(std::move(command))};
    } else {
      return MetaCommand{TopLevelCommand(std::move(command))};
    }
  }
  bool is_read() const noexcept { return value.index() == 0; }
  // The span of the command's sender (empty when it had none).
  const platform::log::OwnedSpan& span() const noexcept {
    return std::visit([](const auto& group) -> const platform::log::OwnedSpan& {
      return std::visit([](const auto& c) -> const platform::log::OwnedSpan& { return c.span; }, group);
    }, value);
  }
  bool is_write() const noexcept { return value.index() == 1; }
};

// One cycle of the actor's loop: "r7", "w8", "t9".
struct Op {
  enum class Kind { Read, Write, TopLevel };
  Kind kind = Kind::Read;
  std::uint64_t number = 0;
  std::string text() const {
    return (kind == Kind::Read ? "r" : kind == Kind::Write ? "w" : "t") + std::to_string(number);
  }
};

namespace asio = platform::async::asio;

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using ProtectedSet = std::set<Hash>;

// Applies one write command inside the batch's write transaction. A storage error, or any failure once
// a table may have changed, returns the error: the batch must then be dropped uncommitted. Refusals
// made before anything changed (a path that is not UTF-8, a tag too large to store, a tag to rename
// that does not exist) are replied to the requester and the batch goes on.
platform::error::Result<void, ActorError> apply_write_command(const Op& op, WriteCommand command,
                                                              ProtectedSet& protected_hashes, MetaTables& tables,
                                                              const WallClock& now);

// Answers one read command from `view`.
platform::error::Result<void, ActorError> handle_read_command(const MetaReadView& view, ReadCommand command,
                                                              const Op& op, ProtectedSet& protected_hashes);

// The name `CreateTag` gives a new tag: "auto-" + the time as "%Y-%m-%dT%H:%M:%S%.3fZ" (UTC,
// milliseconds truncated), and for n > 0 "-" + n.
std::string auto_tag_name(std::chrono::system_clock::time_point time, std::uint32_t n);

// Sends the hash of every row of "blobs-0" of `snapshot`, in ascending order, waiting for room in the
// channel; a receiver that has gone is ignored. A storage error ends the walk (logged, not sent). The
// sender is dropped at the end, which ends the requester's stream.
asio::awaitable<void> list_blobs_task(std::unique_ptr<ReadMetaTables> snapshot,
                                      platform::async::Sender<blobs::IoResult<Hash>> items);

// What the read and the write command bodies share: the log target, the stored form of a hash key,
// replies to requesters that may have gone, and the error for a stored value that does not decode.
namespace detail {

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

}  // namespace detail

}  // namespace corvane_blobs::store::fs::meta
