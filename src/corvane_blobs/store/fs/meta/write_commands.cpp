// Write commands that change entry states (Update, Set, Delete) and the tag commands.
#include <ctime>

#include "corvane_blobs/store/fs/dropped_files.h"
#include "corvane_blobs/store/fs/merge_entry_state.h"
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

// The key is the tag's raw bytes with no further encoding. Every access to the tags table in these
// handlers builds its key here, so lookups, inserts, removals and range bounds agree on it.
Bytes tag_key(const blobs::Tag& t) { return Bytes(t.bytes.data(), t.bytes.size()); }

// Tells three cases apart: a failed read is a storage error, a hash without a row is an empty
// optional, and a row that does not decode is reported as damaged. Because damage is not treated
// as absence, an update never overwrites a row it could not read.
platform::error::Result<std::optional<EntryState>, ActorError> stored_state(MetaTables& tables, const Hash& hash) {
  auto found = tables.blobs.get(hash_key(hash));
  if (!found) return platform::error::unexpected(ActorError::storage(std::move(found.error())));
  if (!*found) return std::optional<EntryState>();
  auto decoded = EntryState::from_bytes((*found)->value());
  if (!decoded) return platform::error::unexpected(damaged("entry state of " + hash.to_hex(), decoded.error()));
  return std::optional<EntryState>(std::move(*decoded));
}

// Writes `written` to "blobs-0" and the inline bytes that `own` carries to the inline tables.
Outcome write_state(MetaTables& tables, const Hash& hash, const EntryState& written, const EntryState& own) {
  // Encoding comes before the first insert, so a state that cannot be encoded leaves all three
  // tables as they were.
  auto encoded = written.to_bytes();
  if (!encoded) return platform::error::unexpected(ActorError::other(std::move(encoded.error())));
  if (auto r = tables.blobs.insert(hash_key(hash), encoded->bytes()); !r) {
    return platform::error::unexpected(ActorError::storage(std::move(r.error())));
  }
  // Inline bytes come from the sender's own state, while the row comes from `written`; after a
  // merge the two can differ. A partial state touches neither inline table.
  if (const auto* c = own.as_complete()) {
    if (const auto* data = std::get_if<InlineData>(&c->data_location)) {
      static const std::vector<std::uint8_t> kEmpty;
      // A null byte pointer is stored as an empty value, so a state that says its data is inline
      // still gets a row in the inline table.
      const auto& bytes = data->bytes ? *data->bytes : kEmpty;
      if (auto r = tables.inline_data.insert(hash_key(hash), bytes); !r) {
        return platform::error::unexpected(ActorError::storage(std::move(r.error())));
      }
    }
    // Checked separately from the data, since the two locations are independent: a blob whose data
    // is in a file can still have its outboard inline.
    if (const auto* outboard = std::get_if<InlineOutboard>(&c->outboard_location)) {
      static const std::vector<std::uint8_t> kEmpty;
      const auto& bytes = outboard->bytes ? *outboard->bytes : kEmpty;
      if (auto r = tables.inline_outboard.insert(hash_key(hash), bytes); !r) {
        return platform::error::unexpected(ActorError::storage(std::move(r.error())));
      }
    }
  }
  return {};
}

// A state that cannot be stored faithfully is refused to its sender before anything is written.
ActorError refused(IoError err) { return ActorError::other(std::move(err)); }

// Merges the new state into the stored one and writes the result. Only the storability refusal is
// answered here; every other failure is returned to the caller without a reply to the sender.
Outcome handle_update(Update& cmd, ProtectedSet& protected_hashes, MetaTables& tables) {
  KESTRUNE_TRACE(kTarget, "Update { hash: " + cmd.hash.to_hex() + ", state: " + cmd.state.describe() +
                              ", tx: " + (cmd.tx ? "Some(..)" : "None") + " }");
  // Runs before the storability check, so even a refused update shields the hash from a later
  // delete that is not forced and uses the same set.
  protected_hashes.insert(cmd.hash);
  KESTRUNE_TRACE(kTarget, "updating hash " + cmd.hash.to_hex() + " to " + cmd.state.describe());
  if (auto ok = cmd.state.check_storable(); !ok) {
    KESTRUNE_WARN(kTarget, "refusing update of " + cmd.hash.to_hex() + ": " + ok.error().message());
    // The refusal counts as success for the caller, so later commands go on. An update without a
    // reply channel leaves only the warning above as a sign of it.
    if (cmd.tx) reply(*cmd.tx, WriteReply(platform::error::unexpected(refused(std::move(ok.error())))));
    return {};
  }
  auto stored = stored_state(tables, cmd.hash);
  if (!stored) return platform::error::unexpected(std::move(stored.error()));
  // With no stored row the state is written as it came; otherwise the merge replaces this copy.
  // `cmd.state` itself stays intact because its inline bytes are still needed for `write_state`.
  EntryState written = cmd.state;
  if (*stored) {
    auto merged = merge_entry_state(**stored, cmd.state);
    if (!merged) return platform::error::unexpected(ActorError::inconsistent(std::move(merged.error().msg)));
    written = std::move(*merged);
  }
  // Works from the merged state, which is what the row will hold, and not from the update alone.
  // The files to drop are likewise found by comparing the old row with the merged state.
  tables.delete_tx.keep_files_of(cmd.hash, files_named_by(written));
  if (*stored) {
    auto dropped = files_dropped_by_update(**stored, written);
    if (!dropped.empty()) tables.delete_tx.delete_parts(cmd.hash, dropped);
  }
  if (auto ok = write_state(tables, cmd.hash, written, cmd.state); !ok) return ok;
  if (cmd.tx) reply(*cmd.tx, WriteReply());
  return {};
}

// Replaces whatever the row held. Unlike an update it does not read the stored state, so nothing
// is merged and no dropped files are worked out; the same state serves as both the row and the
// source of inline bytes.
Outcome handle_set(Set& cmd, ProtectedSet& protected_hashes, MetaTables& tables) {
  KESTRUNE_TRACE(kTarget, "Set { hash: " + cmd.hash.to_hex() + ", state: " + cmd.state.describe() + ", .. }");
  protected_hashes.insert(cmd.hash);
  if (auto ok = cmd.state.check_storable(); !ok) {
    KESTRUNE_WARN(kTarget, "refusing state of " + cmd.hash.to_hex() + ": " + ok.error().message());
    reply(cmd.tx, WriteReply(platform::error::unexpected(refused(std::move(ok.error())))));
    return {};
  }
  tables.delete_tx.keep_files_of(cmd.hash, files_named_by(cmd.state));
  if (auto ok = write_state(tables, cmd.hash, cmd.state, cmd.state); !ok) return ok;
  reply(cmd.tx, WriteReply());
  return {};
}

// Removes each hash's row and uses the removed state to decide what else has to go. One reply
// covers the whole request: protected and unknown hashes are passed over silently, and a hash
// listed twice finds no row the second time. A storage or decoding error stops at that hash and is
// returned without a reply.
Outcome handle_delete(Delete& cmd, const ProtectedSet& protected_hashes, MetaTables& tables) {
  for (const auto& hash : cmd.request.hashes) {
    // Updates and sets put their hashes into this set; `force` bypasses it.
    if (!cmd.request.force && protected_hashes.count(hash) != 0) {
      KESTRUNE_TRACE(kTarget, "delete " + hash.to_hex() + ": skip (protected)");
      continue;
    }
    auto removed = tables.blobs.remove(hash_key(hash));
    if (!removed) return platform::error::unexpected(ActorError::storage(std::move(removed.error())));
    if (!*removed) continue;
    auto state = EntryState::from_bytes((*removed)->value());
    if (!state) return platform::error::unexpected(damaged("entry state of " + hash.to_hex(), state.error()));
    // A partial entry has all four parts queued without checking which exist. The inline tables
    // need no cleanup here, because `write_state` fills them only from complete states.
    if (state->as_partial() != nullptr) {
      KESTRUNE_TRACE(kTarget, "delete " + hash.to_hex() + ": currently partial. will be deleted.");
      tables.delete_tx.delete_parts(
          hash, {BlobFilePart::Outboard, BlobFilePart::Data, BlobFilePart::Sizes, BlobFilePart::Bitfield});
      continue;
    }
    KESTRUNE_TRACE(kTarget, "delete " + hash.to_hex() + ": currently complete. will be deleted.");
    const auto& complete = *state->as_complete();
    // Only inline rows and owned files are cleaned up. Data in any other kind of location is left
    // where it is, and the outboard below follows the same rule on its own.
    if (std::holds_alternative<InlineData>(complete.data_location)) {
      if (auto r = tables.inline_data.remove(hash_key(hash)); !r) {
        return platform::error::unexpected(ActorError::storage(std::move(r.error())));
      }
    } else if (std::holds_alternative<OwnedData>(complete.data_location)) {
      tables.delete_tx.delete_parts(hash, {BlobFilePart::Data});
    }
    if (std::holds_alternative<InlineOutboard>(complete.outboard_location)) {
      if (auto r = tables.inline_outboard.remove(hash_key(hash)); !r) {
        return platform::error::unexpected(ActorError::storage(std::move(r.error())));
      }
    } else if (std::holds_alternative<OwnedOutboard>(complete.outboard_location)) {
      tables.delete_tx.delete_parts(hash, {BlobFilePart::Outboard});
    }
  }
  reply(cmd.tx, blobs::IoResult<void>());
  return {};
}

std::string quoted_tag(const blobs::Tag& t) { return debug_quoted(t.text()); }
std::string opt_tag_debug(const std::optional<blobs::Tag>& t) {
  return t ? "Some(" + quoted_tag(*t) + ")" : std::string("None");
}

// A refusal raised before the tree changed may be answered while the batch goes on; any other
// storage error may leave the transaction half modified and must end the batch.
bool changed_nothing(const StorageError& err) { return err.kind() == mosk::StorageErrorKind::ValueTooLarge; }

Outcome handle_set_tag(SetTag& cmd, MetaTables& tables) {
  KESTRUNE_TRACE(kTarget, "(SetTagRequest { name: " + quoted_tag(cmd.request.name) +
                              ", value: " + cmd.request.value.debug() + " })");
  auto stored = hash_and_format_to_stored(cmd.request.value);
  auto r = tables.tags.insert(tag_key(cmd.request.name), stored);
  if (!r) {
    if (!changed_nothing(r.error())) return platform::error::unexpected(ActorError::storage(std::move(r.error())));
    IoError io(IoKind::Other, r.error().message());
    // The message was copied into `io` above, before the error is moved in as its cause; swapping
    // the two steps would read a moved-from error.
    io.set_cause(std::move(r.error()));
    reply(cmd.tx, blobs::IoResult<void>(platform::error::unexpected(std::move(io))));
    return {};
  }
  reply(cmd.tx, blobs::IoResult<void>());
  return {};
}

// Deletes the half-open range from `from` up to but not including `to`, and replies with the
// number removed. With tags a, b and c, the range a to c removes a and b and answers 2. A missing
// bound leaves that side open.
Outcome handle_delete_tags(DeleteTags& cmd, MetaTables& tables) {
  KESTRUNE_TRACE(kTarget, "(DeleteTagsRequest { from: " + opt_tag_debug(cmd.request.from) +
                              ", to: " + opt_tag_debug(cmd.request.to) + " })");
  const auto& from = cmd.request.from;
  const auto& to = cmd.request.to;
  std::uint64_t count = 0;
  // When both bounds are given and `from` is not below `to`, as with b to b or c to a, the range
  // is empty. The table is then not touched and the reply is a count of 0.
  if (!(from && to && !(*from < *to))) {
    auto start = from ? Bound::included(tag_key(*from)) : Bound::unbounded();
    auto end = to ? Bound::excluded(tag_key(*to)) : Bound::unbounded();
    auto drain = tables.tags.drain(start, end);
    if (!drain) return platform::error::unexpected(ActorError::storage(std::move(drain.error())));
    for (;;) {
      auto entry = drain->next();
      if (!entry) return platform::error::unexpected(ActorError::storage(std::move(entry.error())));
      if (!*entry) break;
      // The value is decoded only to check it; a damaged one ends the command with an error
      // instead of being counted.
      if (auto value = hash_and_format_from_stored((*entry)->value()); !value) {
        return platform::error::unexpected(damaged("tag value", value.error()));
      }
      ++count;
    }
  }
  reply(cmd.tx, blobs::IoResult<std::uint64_t>(count));
  return {};
}

// Removes the old name first, then inserts the value under the new one. An absent `from` is
// answered with not found and changes nothing. Whether `to` already exists is not checked.
Outcome handle_rename_tag(RenameTag& cmd, MetaTables& tables) {
  KESTRUNE_TRACE(kTarget, "(RenameTagRequest { from: " + quoted_tag(cmd.request.from) +
                              ", to: " + quoted_tag(cmd.request.to) + " })");
  auto removed = tables.tags.remove(tag_key(cmd.request.from));
  if (!removed) return platform::error::unexpected(ActorError::storage(std::move(removed.error())));
  if (!*removed) {
    reply(cmd.tx, blobs::IoResult<void>(platform::error::unexpected(IoError(IoKind::NotFound, "tag not found"))));
    return {};
  }
  auto value = hash_and_format_from_stored((*removed)->value());
  if (!value) return platform::error::unexpected(damaged("tag value", value.error()));
  auto stored = hash_and_format_to_stored(*value);
  // Lets go of the removed row before the same table is changed again. The value has to be decoded
  // before this, since it is read through that row.
  removed->reset();
  // Every insert error is returned here, even a value that is too large, which `handle_set_tag`
  // answers itself: the old name is already gone, so the transaction has changed.
  if (auto r = tables.tags.insert(tag_key(cmd.request.to), stored); !r) {
    return platform::error::unexpected(ActorError::storage(std::move(r.error())));
  }
  reply(cmd.tx, blobs::IoResult<void>());
  return {};
}

Outcome handle_create_tag(CreateTag& cmd, MetaTables& tables, const WallClock& now) {
  KESTRUNE_TRACE(kTarget, "(CreateTagRequest { value: " + cmd.request.value.debug() + " })");
  // The clock is read once, so retries differ only in their suffix: the plain name first, then the
  // same name with -1, -2 and so on until one is free.
  const auto time = now();
  std::uint32_t n = 0;
  blobs::Tag name;
  for (;;) {
    name = blobs::Tag::from(auto_tag_name(time, n));
    auto found = tables.tags.get(tag_key(name));
    if (!found || !*found) break;  // a failed lookup counts as a free name; the insert decides
    ++n;
  }
  auto stored = hash_and_format_to_stored(cmd.request.value);
  if (auto r = tables.tags.insert(tag_key(name), stored); !r) {
    return platform::error::unexpected(ActorError::storage(std::move(r.error())));
  }
  reply(cmd.tx, blobs::IoResult<blobs::Tag>(std::move(name)));
  return {};
}

}  // namespace

// Formats the time in UTC with milliseconds: 1500 ms after the epoch gives
// auto-1970-01-01T00:00:01.500Z, and `n` = 2 appends -2. Zero padding makes names with four-digit
// years sort by time.
std::string auto_tag_name(std::chrono::system_clock::time_point time, std::uint32_t n) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms / 1000);
  auto millis = ms % 1000;
  // Division truncates towards zero, so times before 1970 can leave a negative remainder. For -1
  // ms, secs 0 and millis -1 become -1 and 999, which prints as 23:59:59.999 on 1969-12-31.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "auto-%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  std::string out(buf);
  if (n != 0) out += "-" + std::to_string(n);
  return out;
}

// Runs one command against the open tables. An error result means the transaction may be unusable
// for further commands; refusals already answered to their sender come back as success.
platform::error::Result<void, ActorError> apply_write_command(const Op& op, WriteCommand command,
                                                              ProtectedSet& protected_hashes, MetaTables& tables,
                                                              const WallClock& now) {
  platform::log::Span span("tx", {{"op", op.text()}});
  return std::visit(
      [&](auto& cmd) -> Outcome {
        using C = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<C, Update>) {
          return handle_update(cmd, protected_hashes, tables);
        } else if constexpr (std::is_same_v<C, Set>) {
          return handle_set(cmd, protected_hashes, tables);
        } else if constexpr (std::is_same_v<C, Delete>) {
          return handle_delete(cmd, protected_hashes, tables);
        } else if constexpr (std::is_same_v<C, SetTag>) {
          return handle_set_tag(cmd, tables);
        } else if constexpr (std::is_same_v<C, DeleteTags>) {
          return handle_delete_tags(cmd, tables);
        } else if constexpr (std::is_same_v<C, RenameTag>) {
          return handle_rename_tag(cmd, tables);
        } else {
          // This branch has no type test, so a new command type needs its own branch ahead of it.
          return handle_create_tag(cmd, tables, now);
        }
      },
      command);
}

}  // namespace corvane_blobs::store::fs::meta
