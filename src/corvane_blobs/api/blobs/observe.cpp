/*
 * Reads a blob's observation once for its first state, or repeatedly through a stream whose
 * optional receiver doubles as the end marker: once it is reset, both reads answer nullopt without
 * touching the channel.
 */
#include "corvane_blobs/api/blobs/observe.h"

namespace corvane_blobs::api::blobs {

using platform::error::unexpected;

asio::awaitable<platform::error::Result<Bitfield, BlobApiError>> await_first_bitfield(ObserveHandle handle) {
  auto open = std::move(handle).open();
  auto opened = co_await std::move(open);
  if (!opened) co_return unexpected(BlobApiError::rpc(std::move(opened.error())));
  auto recv = opened->recv();
  auto first = co_await std::move(recv);
  if (!first) co_return unexpected(BlobApiError::inner(unexpected_end_of_stream()));
  co_return std::move(*first);
}

asio::awaitable<std::optional<Bitfield>> ObserveUpdateStream::next() {
  if (!updates_) co_return std::nullopt;
  auto recv = updates_->recv();
  auto update = co_await std::move(recv);
  if (!update) updates_.reset();
  co_return update;
}

std::optional<Bitfield> ObserveUpdateStream::try_next() {
  if (!updates_) return std::nullopt;
  auto r = updates_->try_recv();
  if (r) return std::move(*r);
  // Any other error leaves the receiver in place, so a later call can still find an update.
  if (r.error() == platform::async::TryRecvError::Closed) updates_.reset();
  return std::nullopt;
}

ObserveHandle::Pending empty_blob_observation() {
  // Capacity 1 lets the single item be queued before any reader exists, so try_send finds room.
  auto [tx, rx] = platform::async::channel<Bitfield>(1);
  (void)tx.try_send(Bitfield(ChunkRangeSet::all(), 0));
  co_return std::move(rx);
}

}  // namespace corvane_blobs::api::blobs
