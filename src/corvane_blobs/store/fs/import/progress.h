#pragma once
// Sending on an import's progress stream. A waiting send is for the items the requester must see; a
// try-send for reports of advance, dropped when the stream is full. Both fail once the requester is
// gone: kind broken pipe, "the import's progress receiver is gone". (Channels of this process carry no
// size limit and no transport of their own, so that is the only failure.)

#include "corvane_blobs/store/requests/import_progress_item.h"
#include "corvane_blobs/store/fs/file_system.h"
#include "platform/async/channel.h"
#include "platform/async/executor.h"

namespace corvane_blobs::store::fs::import {

namespace asio = platform::async::asio;

using api::blobs::ImportProgressItem;
using ProgressSender = platform::async::Sender<ImportProgressItem>;

platform::error::IoError progress_gone_error();

// Waits for room. The sender must outlive the wait.
asio::awaitable<IoResult<void>> send_progress(ProgressSender& progress, ImportProgressItem item);
// The items the requester must see, sent with send_progress. `progress` must stay valid until the
// returned awaitable completes.
asio::awaitable<IoResult<void>> send_size_known(ProgressSender& progress, std::uint64_t size);
asio::awaitable<IoResult<void>> send_copy_finished(ProgressSender& progress);
asio::awaitable<IoResult<void>> send_copied(ProgressSender& progress, std::uint64_t offset);

// Never waits; a full stream drops the item and counts as sent.
IoResult<void> try_send_progress(const ProgressSender& progress, ImportProgressItem item);

// (Coroutines here name every awaitable before awaiting it and keep temporaries with destructors out
// of co_await expressions: GCC 12 destroys those twice.)

// Lets the other tasks of this worker run once (one refill, one copied block).
asio::awaitable<void> yield_to_runtime();

}  // namespace corvane_blobs::store::fs::import
