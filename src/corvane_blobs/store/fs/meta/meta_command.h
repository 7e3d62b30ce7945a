#pragma once
// The commands of the metadata actor, in three groups: read-only (served in a read batch, or inside a
// write batch where they see its uncommitted changes), read-write (applied in a write batch that
// commits once at its end) and top-level (served between batches).
//
// Every command carries its reply channel and the log span of its sender, which the actor enters
// while it serves the command; a command that fails is never answered, its channel is dropped. Write commands reply once applied, before their batch commits: if the batch then fails,
// their changes are lost although they were acknowledged, and the actor stops.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "corvane_blobs/api/blobs/requests.h"
#include "corvane_blobs/store/fs/entry_state.h"
#include "corvane_blobs/store/fs/meta/actor_error.h"
#include "corvane_blobs/store/fs/meta/tables.h"
#include "platform/async/oneshot.h"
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
struct ListTags {
  blobs::ListTagsRequest request;
  blobs::ListTagsReplyTx tx;
  platform::log::OwnedSpan span{};
};
struct ClearProtected {
  blobs::ClearProtectedRequest request;
  blobs::ClearProtectedReplyTx tx;
  platform::log::OwnedSpan span{};
};
struct BlobStatus {
  blobs::BlobStatusRequest request;
  blobs::BlobStatusReplyTx tx;
  platform::log::OwnedSpan span{};
};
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
struct Delete {
  blobs::BlobDeleteRequest request;
  blobs::BlobDeleteReplyTx tx;
  platform::log::OwnedSpan span{};
};
struct SetTag {
  blobs::SetTagRequest request;
  blobs::SetTagReplyTx tx;
  platform::log::OwnedSpan span{};
};
struct DeleteTags {
  blobs::DeleteTagsRequest request;
  blobs::DeleteTagsReplyTx tx;
  platform::log::OwnedSpan span{};
};
struct RenameTag {
  blobs::RenameTagRequest request;
  blobs::RenameTagReplyTx tx;
  platform::log::OwnedSpan span{};
};
struct CreateTag {
  blobs::CreateTagRequest request;
  blobs::CreateTagReplyTx tx;
  platform::log::OwnedSpan span{};
};
// Top-level.
struct SyncDb {
  blobs::SyncDbRequest request;
  blobs::SyncDbReplyTx tx;
  platform::log::OwnedSpan span{};
};
struct Shutdown {
  blobs::ShutdownRequest request;
  blobs::ShutdownReplyTx tx;
  platform::log::OwnedSpan span{};
};
struct Snapshot {
  blobs::Reply<std::unique_ptr<ReadMetaTables>> tx;
  platform::log::OwnedSpan span{};
};

using ReadCommand = std::variant<Get, ListTags, ClearProtected, BlobStatus>;
using WriteCommand = std::variant<Update, Set, Delete, SetTag, DeleteTags, RenameTag, CreateTag>;
using TopLevelCommand = std::variant<SyncDb, Shutdown, Snapshot>;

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

}  // namespace corvane_blobs::store::fs::meta
