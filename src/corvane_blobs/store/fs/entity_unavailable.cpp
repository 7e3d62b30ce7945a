/*
 * Turns an entity's refusal into the failure answer of the command concerned. Each overload takes
 * over the reply channel, wraps the error in the item type that channel carries and sends it, so
 * the requester learns the reason instead of just seeing the channel close.
 */
#include "corvane_blobs/store/fs/entity_unavailable.h"

#include "corvane_blobs/store/fs/options.h"
#include "trellane/tree_error.h"

namespace corvane_blobs::store::fs {

using platform::error::IoError;
using platform::error::IoKind;

namespace {

// Owns the sender during the send and drops it afterwards, so nothing follows this item from here.
template <class T>
asio::awaitable<void> send_last(platform::async::Sender<T> tx, T item) {
  auto send = tx.send(std::move(item));
  (void)co_await std::move(send);
}

}  // namespace

IoError entity_unavailable_error(EntityUnavailable why) {
  // Any value but `Busy` is reported as dead, which would include an enumerator added later.
  return why == EntityUnavailable::Busy ? IoError(IoKind::ResourceBusy, "") : entity_dead_error();
}

asio::awaitable<void> reply_entity_unavailable(api::Message<api::blobs::ImportTrellaneRequest> m, EntityUnavailable why) {
  (void)std::move(m.tx).send(platform::error::unexpected(entity_unavailable_error(why)));
  // Nothing is awaited here; the `co_return` makes this a coroutine like the other overloads.
  co_return;
}

asio::awaitable<void> reply_entity_unavailable(api::Message<api::blobs::ExportTrellaneRequest> m, EntityUnavailable why) {
  using api::blobs::EncodedItem;
  // This stream reports encode errors, so the I/O error is wrapped in one first.
  auto send = send_last(std::move(m.tx),
                        EncodedItem{EncodedItem::Failed{trellane::TreeEncodeError::io(entity_unavailable_error(why))}});
  co_await std::move(send);
}

asio::awaitable<void> reply_entity_unavailable(api::Message<api::blobs::ExportRangesRequest> m, EntityUnavailable why) {
  using api::blobs::ExportRangesItem;
  auto send = send_last(std::move(m.tx), ExportRangesItem{ExportRangesItem::Error{entity_unavailable_error(why)}});
  co_await std::move(send);
}

asio::awaitable<void> reply_entity_unavailable(api::Message<api::blobs::ExportPathRequest> m, EntityUnavailable why) {
  using api::blobs::ExportPathItem;
  auto send = send_last(std::move(m.tx), ExportPathItem{ExportPathItem::Failed{entity_unavailable_error(why)}});
  co_await std::move(send);
}

// Takes the sender alone; the rest of the import command stays with the caller.
asio::awaitable<void> reply_entity_unavailable(platform::async::Sender<api::blobs::ImportProgressItem> progress,
                                               EntityUnavailable why) {
  using api::blobs::ImportProgressItem;
  auto send = send_last(std::move(progress), ImportProgressItem{ImportProgressItem::Failed{entity_unavailable_error(why)}});
  co_await std::move(send);
}

}  // namespace corvane_blobs::store::fs
