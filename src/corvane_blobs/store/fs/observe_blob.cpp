/*
 * Runs one observation as a coroutine that loads the handle's state and then loops: read the
 * bitfield, send it, wait for a change or for the receiver to close. The load has to finish before
 * the first read, because the read asserts that the handle is past its initial and loading states.
 */
#include "corvane_blobs/store/fs/observe_blob.h"

#include <optional>

#include "corvane_blobs/store/requests/store_message.h"
#include "platform/async/select.h"
#include "platform/error/assert.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

using api::blobs::Bitfield;

namespace {

// The handle's bitfield now, or none for a poisoned handle.
std::optional<Bitfield> current(const BlobFileHandle& handle) {
  return handle.read([](const trellane_file::BlobStorage& s) -> std::optional<Bitfield> {
    KESTRUNE_ASSERT(!std::holds_alternative<trellane_file::Initial>(s.value) &&
                        !std::holds_alternative<trellane_file::Loading>(s.value),
                    "an observation runs on a loaded handle");
    // Tested before `bitfield()` is called, so a poisoned handle yields none, which ends the loop.
    if (std::holds_alternative<trellane_file::Poisoned>(s.value)) return std::nullopt;
    return s.bitfield();
  });
}

}  // namespace

asio::awaitable<void> observe_blob(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                   api::blobs::ObserveRequest request, platform::async::Sender<Bitfield> tx) {
  KESTRUNE_TRACE("corvane_blobs::store::fs",
                 "(" + api::blobs::request_debug(request) + ", " + api::channel_debug(tx) + ")");
  auto load = load_trellane_file_state(handle, ctx, db);
  // No result is checked here; a failed load shows up as a poisoned handle at the first read.
  co_await std::move(load);
  HandleChanges changes(handle);
  auto closed = tx.closed();
  for (;;) {
    auto bitfield = current(*handle);
    if (!bitfield) co_return;
    auto send = tx.send(std::move(*bitfield));
    if (!co_await std::move(send)) co_return;
    auto wait = platform::async::select(platform::async::SelectOrder::Random, closed, changes);
    auto woken = co_await std::move(wait);
    // Index 0 is `closed`, the first awaitable passed to `select`; keep the two in step.
    if (woken.index() == 0) co_return;
  }
}

}  // namespace corvane_blobs::store::fs
