#pragma once
// The bodies of the metadata actor's commands. Each runs to its end on the actor's task without
// waiting (replies go on one-shot channels, which never block), sends its reply itself once its table
// work has succeeded, and on failure sends none and returns the error that stops the actor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "corvane_blobs/store/fs/meta/meta_command.h"
#include "corvane_blobs/store/fs/meta/tables.h"
#include "platform/async/channel.h"
#include "platform/async/executor.h"

namespace corvane_blobs::store::fs::meta {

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

}  // namespace corvane_blobs::store::fs::meta
