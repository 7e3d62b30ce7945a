// Read commands (Get, BlobStatus, ListTags, ClearProtected) and the listing of every blob.
#include "corvane_blobs/store/fs/meta/meta_command.h"
#include "platform/log/log.h"
#include "platform/log/span.h"

namespace corvane_blobs::store::fs::meta {

namespace {

using detail::damaged;
using detail::hash_key;
using detail::kTarget;
using detail::Outcome;
using detail::reply;
using platform::error::IoError;
using platform::error::IoKind;


// Keeps three outcomes apart: an error when the read fails or the row does not decode, an empty
// optional when the hash has no row, and otherwise the decoded state. Callers must therefore test
// the result first and the optional inside it second.
platform::error::Result<std::optional<EntryState>, ActorError> read_state(const MetaReadView& view, const Hash& hash) {
  auto found = view.get(TableId::Blobs, hash_key(hash));
  if (!found) return platform::error::unexpected(ActorError::storage(std::move(found.error())));
  if (!*found) return std::optional<EntryState>();
  auto decoded = EntryState::from_bytes((*found)->value());
  if (!decoded) return platform::error::unexpected(damaged("entry state of " + hash.to_hex(), decoded.error()));
  return std::optional<EntryState>(std::move(*decoded));
}

// Called only once a state row has said that the bytes are inline, so an absent row means the
// tables contradict each other and is an error, not an empty result. The text in `missing` is
// appended straight to the hex hash and has to begin with a space. The bytes are copied into a
// shared vector, so the reply does not lean on the guard of the row.
platform::error::Result<SharedBytes, ActorError> inline_bytes(const MetaReadView& view, TableId table,
                                                              const Hash& hash, const char* missing) {
  auto found = view.get(table, hash_key(hash));
  if (!found) return platform::error::unexpected(ActorError::storage(std::move(found.error())));
  if (!*found) return platform::error::unexpected(ActorError::inconsistent(hash.to_hex() + missing));
  auto bytes = (*found)->value();
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

// Reads the state row, then fills in the inline bytes from their own tables before replying. An
// unknown hash is answered with an empty optional, and a partial state goes out as decoded.
Outcome handle_get(const MetaReadView& view, Get& cmd) {
  KESTRUNE_TRACE(kTarget, "Get { hash: " + cmd.hash.to_hex() + " }");
  auto state = read_state(view, cmd.hash);
  if (!state) return platform::error::unexpected(std::move(state.error()));
  if (*state) {
    // These pointers reach into `state` itself, so the bytes set through them are part of what is
    // replied.
    if (auto* c = std::get_if<EntryState::Complete>(&(*state)->value)) {
      if (auto* data = std::get_if<InlineData>(&c->data_location)) {
        auto bytes = inline_bytes(view, TableId::InlineData, cmd.hash, " should have inline data but does not");
        if (!bytes) return platform::error::unexpected(std::move(bytes.error()));
        data->bytes = std::move(*bytes);
      }
      // Tested apart from the data, since the two locations are separate variants: either one may
      // be inline without the other.
      if (auto* outboard = std::get_if<InlineOutboard>(&c->outboard_location)) {
        auto bytes =
            inline_bytes(view, TableId::InlineOutboard, cmd.hash, " should have inline outboard but does not");
        if (!bytes) return platform::error::unexpected(std::move(bytes.error()));
        outboard->bytes = std::move(*bytes);
      }
    }
  }
  reply(cmd.tx, GetReply(std::move(*state)));
  return {};
}

// Where the size comes from depends on the state: partial, owned and external entries carry it in
// the state row, while inline data needs a second lookup. An unknown hash is a normal NotFound
// reply, not an error.
Outcome handle_blob_status(const MetaReadView& view, BlobStatus& cmd) {
  const auto& hash = cmd.request.hash;
  KESTRUNE_TRACE(kTarget, "BlobStatusRequest { hash: " + hash.to_hex() + " }");
  auto state = read_state(view, hash);
  if (!state) return platform::error::unexpected(std::move(state.error()));
  blobs::BlobStatusReply status;
  if (!*state) {
    status.value = blobs::BlobStatusReply::NotFound{};
  } else if (const auto* p = (*state)->as_partial()) {
    status.value = blobs::BlobStatusReply::Partial{p->size};
  } else {
    const auto& data = (*state)->as_complete()->data_location;
    if (const auto* owned = std::get_if<OwnedData>(&data)) {
      status.value = blobs::BlobStatusReply::Complete{owned->size};
    } else if (const auto* external = std::get_if<ExternalData>(&data)) {
      status.value = blobs::BlobStatusReply::Complete{external->size};
    } else {
      // The size is the length of the stored value, so a row of 5 bytes gives 5 and an empty row
      // gives 0; only a missing row is an error.
      auto found = view.get(TableId::InlineData, hash_key(hash));
      if (!found) return platform::error::unexpected(ActorError::storage(std::move(found.error())));
      if (!*found) return platform::error::unexpected(ActorError::inconsistent(hash.to_hex() + " not found"));
      status.value = blobs::BlobStatusReply::Complete{(*found)->value().size()};
    }
  }
  reply(cmd.tx, std::move(status));
  return {};
}

// Gathers all matching tags in memory and replies once at the end, so an error returned on the way
// discards what was gathered.
Outcome handle_list_tags(const MetaReadView& view, ListTags& cmd) {
  const auto& req = cmd.request;
  KESTRUNE_TRACE(kTarget, "ListTagsRequest { hash_seq: " + std::string(req.hash_seq ? "true" : "false") +
                              ", raw: " + (req.raw ? "true" : "false") + " }");
  std::vector<blobs::TagListItem> items;
  // `from` is included and `to` is not, so "b" to "b" holds nothing, nor does "c" to "b". Such a
  // range is answered with an empty list and never reaches the engine.
  const bool empty_range = req.from && req.to && !(*req.from < *req.to);
  if (!empty_range) {
    auto start = req.from ? Bound::included(Bytes(req.from->bytes)) : Bound::unbounded();
    auto end = req.to ? Bound::excluded(Bytes(req.to->bytes)) : Bound::unbounded();
    auto range = view.range(TableId::Tags, start, end);
    if (!range) return platform::error::unexpected(ActorError::storage(std::move(range.error())));
    for (;;) {
      auto entry = range->next_entry();
      // A read error in the middle of the walk becomes the last item of the list, after the tags
      // already found, and the command still succeeds. A range that cannot be opened, or a value
      // that does not decode, fails the command instead.
      if (!entry) {
        // The message is taken before the error is moved into the cause.
        IoError io(IoKind::Other, entry.error().message());
        io.set_cause(std::move(entry.error()));
        items.emplace_back(platform::error::unexpected(std::move(io)));
        break;
      }
      if (!*entry) break;
      auto value = hash_and_format_from_stored((*entry)->value());
      if (!value) return platform::error::unexpected(damaged("tag value", value.error()));
      // Raw tags follow the `raw` flag and every other format follows `hash_seq`. With both flags
      // off the list is empty, yet each value in the range has still been decoded, so damage is
      // noticed.
      const bool keep = value->format == format::ContentFormat::Raw ? req.raw : req.hash_seq;
      if (!keep) continue;
      auto key = (*entry)->key();
      items.emplace_back(blobs::TagInfo{blobs::Tag({key.begin(), key.end()}), value->hash, value->format});
    }
  }
  reply(cmd.tx, std::move(items));
  return {};
}

}  // namespace

// The span carries the batch's name, such as "r7", and stays open while the body runs.
platform::error::Result<void, ActorError> handle_read_command(const MetaReadView& view, ReadCommand command,
                                                              const Op& op, ProtectedSet& protected_hashes) {
  platform::log::Span span("tx", {{"op", op.text()}});
  return std::visit(
      [&](auto& cmd) -> Outcome {
        using C = std::decay_t<decltype(cmd)>;
        // The last branch takes whatever the others do not name, so a new alternative of
        // ReadCommand needs its own branch before it.
        if constexpr (std::is_same_v<C, Get>) {
          return handle_get(view, cmd);
        } else if constexpr (std::is_same_v<C, BlobStatus>) {
          return handle_blob_status(view, cmd);
        } else if constexpr (std::is_same_v<C, ListTags>) {
          return handle_list_tags(view, cmd);
        } else {
          KESTRUNE_TRACE(kTarget, "ClearProtectedRequest");
          // This changes the caller's set in memory and no table, so inside a write batch it takes
          // effect at once and is not undone if the batch fails.
          protected_hashes.clear();
          reply(cmd.tx, blobs::IoResult<void>());
          return Outcome();
        }
      },
      command);
}

// Owns its snapshot, so the walk sees one fixed state however long it waits for the receiver.
asio::awaitable<void> list_blobs_task(std::unique_ptr<ReadMetaTables> snapshot,
                                      platform::async::Sender<blobs::IoResult<Hash>> items) {
  // Declared outside the block so that it outlives the range and can be logged once the snapshot
  // is released.
  std::optional<StorageError> failure;
  {
    auto range = snapshot->range(TableId::Blobs, Bound::unbounded(), Bound::unbounded());
    if (!range) {
      failure = std::move(range.error());
    } else {
      for (;;) {
        auto entry = range->next_entry();
        if (!entry) {
          failure = std::move(entry.error());
          break;
        }
        if (!*entry) break;
        auto key = (*entry)->key();
        // Guards the copy below: a longer key would be written past the end of the 32-byte array,
        // and a shorter one would pass as a hash padded with zeros.
        if (key.size() != Hash::kLength) {
          failure = StorageError::corrupted("a key of blobs-0 is not 32 bytes long");
          break;
        }
        std::array<std::uint8_t, 32> bytes{};
        std::copy(key.begin(), key.end(), bytes.begin());
        // Lets go of the entry before the wait, so a slow receiver does not keep it held; `key`
        // must not be used after this, which is why the bytes were copied first.
        entry->reset();
        auto send = items.send(blobs::IoResult<Hash>(Hash(bytes)));
        (void)co_await std::move(send);  // a requester that has gone is ignored
      }
    }
  }
  // The range ended with the block above, so nothing reads through the tables any more. `items`
  // lives until the coroutine ends, so the requester sees the end of the stream only after this
  // release.
  snapshot.reset();
  if (failure) {
    KESTRUNE_ERROR(kTarget, "error listing blobs: " + failure->message());
  }
}

}  // namespace corvane_blobs::store::fs::meta
