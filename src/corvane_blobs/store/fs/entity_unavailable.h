#pragma once
// The answer of a per-blob command whose entity could not take it: its inbox was full (`Busy`: an I/O
// error of kind resource busy, no message) or it has ended (`Dead`: "entity is dead", kind other). The
// error goes out as the command's failure answer on its own reply channel, waiting for room; a
// requester that has gone is ignored. The request and its channels are dropped on return (an import's
// item receiver with them, so nothing it sends is read).

#include "corvane_blobs/store/requests/import_progress_item.h"
#include "corvane_blobs/store/requests/store_message.h"
#include "platform/async/channel.h"
#include "platform/async/executor.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::store::fs {

namespace asio = platform::async::asio;

enum class EntityUnavailable { Busy, Dead };

platform::error::IoError entity_unavailable_error(EntityUnavailable why);

// The single reply carries the error.
asio::awaitable<void> reply_entity_unavailable(api::Message<api::blobs::ImportTrellaneRequest> m, EntityUnavailable why);
// The error item of the stream: `Failed` with `Io`.
asio::awaitable<void> reply_entity_unavailable(api::Message<api::blobs::ExportTrellaneRequest> m, EntityUnavailable why);
// `Error`.
asio::awaitable<void> reply_entity_unavailable(api::Message<api::blobs::ExportRangesRequest> m, EntityUnavailable why);
// `Failed`.
asio::awaitable<void> reply_entity_unavailable(api::Message<api::blobs::ExportPathRequest> m, EntityUnavailable why);
// Finishing an import: `Failed` on the import's progress stream (the caller drops the temp tag).
asio::awaitable<void> reply_entity_unavailable(platform::async::Sender<api::blobs::ImportProgressItem> progress,
                                               EntityUnavailable why);

}  // namespace corvane_blobs::store::fs
