#pragma once
// `StoreClient`: the handle through which every part of the program uses the device's blob store.
//
// The store is a set of actors that alone own every blob's files and the metadata database; a client
// holds a sender of the store's inbox, a bounded channel of 100 store messages (store_message.h). Each
// call is exactly one message: the request record, the channels the store answers on and, for three
// requests, the channel on which the caller keeps sending, plus the caller's current log span (taken
// when the call is made). Copies of a client are cheap and all reach the same store; a client has no
// other state (no cache, no pending requests, no timers).
//
// The four call forms, by the channels of the request (requests.h):
//   call_once           one-shot reply, no updates: waits for the reply value
//   call_items          item reply, no updates: the item receiver
//   call_updates        one-shot reply and updates: the update sender and the reply receiver
//   call_updates_items  item reply and updates: the update sender and the item receiver
// Every form waits (asynchronously, without a timeout) while the inbox is full, and fails with
// `RpcError::send` at once when the inbox is closed (the store has stopped). `call_once` fails with
// `RpcError::reply_recv` when the store drops the reply unanswered; it never waits on a reply whose
// sender is gone. Item and update channels are plain channels: an item stream ends when the store drops
// its sender (whether an early end is an error is the operation's business), an update send fails once
// the store has dropped its receiver. Capacities are the caller's and must be at least 1.
//
// Calls resume on the caller's executor. Cancelling a call abandons it: before delivery nothing is
// sent; after it, the store's reply goes nowhere.
//
// Any number of tasks may call at once on clones of one client; the store takes messages in the order
// their sends completed, and the items of one channel arrive in the order the store sent them.
//
// Security: the store refuses no request. `ImportPathRequest` reads and `ExportPathRequest` writes
// any absolute path its sender names, so the request set never leaves the process: only the local
// form exists (no protocol serves store messages, and no remote client is built). Peers reach the
// store only through the blob protocol. The compact encoding of requests has its codec only in the
// tests (tests/support/blobs/request_codec.h), not an open door.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "corvane_blobs/api/blob_api_error.h"
#include "corvane_blobs/api/blobs/import_progress.h"
#include "corvane_blobs/store/requests/bitfield.h"
#include "corvane_blobs/api/blobs/pending_items.h"
#include "corvane_blobs/api/rpc_error.h"
#include "corvane_blobs/store/requests/store_message.h"
#include "corvane_blobs/protocol/request.h"
#include "platform/async/channel.h"
#include "platform/async/executor.h"
#include "platform/async/oneshot.h"
#include "platform/error/error.h"
#include "platform/log/owned_span.h"

namespace corvane_blobs::api {

namespace asio = platform::async::asio;

namespace blobs {
class LocalBlobState;  // local_state.h
}  // namespace blobs

namespace detail {

template <class R>
inline constexpr bool kOneshotReply = std::is_same_v<typename R::Reply, blobs::Oneshot<typename R::Reply::Value>>;
template <class R>
inline constexpr bool kHasUpdates = !std::is_same_v<typename R::Updates, blobs::NoUpdates>;

template <class R>
asio::awaitable<RpcResult<void>> deliver(platform::async::Sender<StoreMessage> inbox, Message<R> message) {
  StoreMessage m(std::move(message));
  auto op = inbox.send(std::move(m));
  auto sent = co_await std::move(op);
  if (!sent) co_return platform::error::unexpected(RpcError::send());
  co_return RpcResult<void>{};
}

template <class R>
asio::awaitable<RpcResult<typename R::Reply::Value>> call_once(platform::async::Sender<StoreMessage> inbox, R request,
                                                                platform::log::OwnedSpan span) {
  auto [tx, rx] = platform::async::oneshot<typename R::Reply::Value>();
  Message<R> m{std::move(request), std::move(tx), {}, std::move(span)};
  auto op = deliver<R>(std::move(inbox), std::move(m));
  auto sent = co_await std::move(op);
  if (!sent) co_return platform::error::unexpected(std::move(sent.error()));
  auto wait = rx.recv();
  auto reply = co_await std::move(wait);
  if (!reply) co_return platform::error::unexpected(RpcError::reply_recv());
  co_return std::move(*reply);
}

template <class R>
asio::awaitable<RpcResult<typename R::Reply::Rx>> call_items(platform::async::Sender<StoreMessage> inbox, R request,
                                                             std::size_t capacity, platform::log::OwnedSpan span) {
  auto [tx, rx] = platform::async::channel<typename R::Reply::Value>(capacity);
  Message<R> m{std::move(request), std::move(tx), {}, std::move(span)};
  auto op = deliver<R>(std::move(inbox), std::move(m));
  auto sent = co_await std::move(op);
  if (!sent) co_return platform::error::unexpected(std::move(sent.error()));
  co_return std::move(rx);
}

template <class R, class ReplyRx>
asio::awaitable<RpcResult<std::pair<typename R::Updates::Tx, ReplyRx>>> call_with_updates(
    platform::async::Sender<StoreMessage> inbox, R request, typename R::Reply::Tx reply_tx, ReplyRx reply_rx,
    std::size_t update_capacity, platform::log::OwnedSpan span) {
  auto [utx, urx] = platform::async::channel<typename R::Updates::Value>(update_capacity);
  Message<R> m{std::move(request), std::move(reply_tx), std::move(urx), std::move(span)};
  auto op = deliver<R>(std::move(inbox), std::move(m));
  auto sent = co_await std::move(op);
  if (!sent) co_return platform::error::unexpected(std::move(sent.error()));
  co_return std::pair<typename R::Updates::Tx, ReplyRx>(std::move(utx), std::move(reply_rx));
}

}  // namespace detail

// The two ends of a verified-data import: push the verified items in stream order on `items` (each
// send waits for room), drop it after the last one, then wait on `result` for the store's answer.
struct ImportTrellaneHandle {
  platform::async::Sender<blobs::ContentItem> items;
  platform::async::OneshotReceiver<blobs::IoResult<void>> result;
};

class StoreClient {
 public:
  static constexpr std::size_t kInboxCapacity = 100;

  explicit StoreClient(platform::async::Sender<StoreMessage> inbox) : inbox_(std::move(inbox)) {}

  // A new store inbox: a client and the receiving end, which goes to the store's main loop.
  static std::pair<StoreClient, platform::async::Receiver<StoreMessage>> local() {
    auto [tx, rx] = platform::async::channel<StoreMessage>(kInboxCapacity);
    return {StoreClient(std::move(tx)), std::move(rx)};
  }

  template <class R>
  asio::awaitable<RpcResult<typename R::Reply::Value>> call_once(R request) const {
    static_assert(detail::kOneshotReply<R> && !detail::kHasUpdates<R>, "a one-shot request without updates");
    return detail::call_once(inbox_, std::move(request), platform::log::OwnedSpan::current());
  }

  template <class R>
  asio::awaitable<RpcResult<typename R::Reply::Rx>> call_items(R request, std::size_t capacity) const {
    static_assert(!detail::kOneshotReply<R> && !detail::kHasUpdates<R>, "an item request without updates");
    return detail::call_items(inbox_, std::move(request), capacity, platform::log::OwnedSpan::current());
  }

  template <class R>
  asio::awaitable<RpcResult<std::pair<typename R::Updates::Tx, typename R::Reply::Rx>>> call_updates(
      R request, std::size_t update_capacity) const {
    static_assert(detail::kOneshotReply<R> && detail::kHasUpdates<R>, "a one-shot request with updates");
    auto [tx, rx] = platform::async::oneshot<typename R::Reply::Value>();
    return detail::call_with_updates(inbox_, std::move(request), std::move(tx), std::move(rx), update_capacity,
                                     platform::log::OwnedSpan::current());
  }

  template <class R>
  asio::awaitable<RpcResult<std::pair<typename R::Updates::Tx, typename R::Reply::Rx>>> call_updates_items(
      R request, std::size_t update_capacity, std::size_t item_capacity) const {
    static_assert(!detail::kOneshotReply<R> && detail::kHasUpdates<R>, "an item request with updates");
    auto [tx, rx] = platform::async::channel<typename R::Reply::Value>(item_capacity);
    return detail::call_with_updates(inbox_, std::move(request), std::move(tx), std::move(rx), update_capacity,
                                     platform::log::OwnedSpan::current());
  }

  // The capacity of every reply stream the operations below open.
  static constexpr std::size_t kReplyCapacity = 32;

  // The operations. Each returns its handle at once and sends nothing: its request (logged at TRACE,
  // target "corvane_blobs::api::blobs", in its debug form) goes to the store when the handle is first
  // driven, with the caller's log span of the moment the operation was called. Dropping a handle
  // abandons the operation. No operation sets a time limit.

  // Imports a buffer held in memory / the file at an absolute path (the store refuses a relative
  // path or one that is not a file with a `Failed` item). See import_progress.h.
  blobs::ImportProgress import_bytes(blobs::ImportBytes options) const;
  blobs::ImportProgress import_path(blobs::ImportPathRequest options) const;

  // Writes a complete blob to the file at `request.target` (absolute); `await_export_path`.
  blobs::ExportPathProgress export_path(blobs::ExportPathRequest request) const;
  // The verified encoding of `request.ranges` of the blob: `Size`, then the parent pairs and chunk
  // groups in pre-order, then `Finished` (or `Failed`); at most `capacity` (>= 1) items unread.
  blobs::VerifiedExportHandle export_trellane(blobs::ExportTrellaneRequest request, std::size_t capacity) const;
  // The blob's present chunks and their changes (observe.h). The empty blob's hash never reaches
  // the store.
  blobs::ObserveHandle observe(blobs::Hash hash) const;
  // Every stored blob's hash.
  blobs::BlobListHandle list_blobs() const;

  // A new tag of `value` with a name the store chooses; waits for it. Errors: `Rpc` when the request
  // cannot be delivered or the reply is dropped, `Inner` with the store's error.
  asio::awaitable<platform::error::Result<blobs::Tag, BlobApiError>> create_tag(blobs::HashAndFormat value) const;

  // Opens an import of verified content into blob `request.hash`; `capacity` (at least 1) bounds the
  // item channel. The store does not verify the items again: the caller hands over only items it has
  // checked against the hash itself (a decoded response, a pushed stream it verified). Fails with the
  // request channel's error, unwrapped, when the store has stopped. The store's own failure (a bad
  // size, a failed write) arrives on `result`; a store that goes away meanwhile makes item sends fail
  // and `result` report a closed channel.
  asio::awaitable<RpcResult<ImportTrellaneHandle>> import_trellane(blobs::ImportTrellaneRequest request,
                                                                   std::size_t capacity) const;

  // Deletes the listed blobs (the store skips those it protects: `force` is always false here).
  // Errors: `Rpc` when the request cannot be delivered or its reply is dropped, `Inner` with the
  // store's error. The same for the calls below that the store answers with a result.
  asio::awaitable<platform::error::Result<void, BlobApiError>> delete_blobs(std::vector<blobs::Hash> hashes) const;
  // Empties the set of hashes the store protects from deletes.
  asio::awaitable<platform::error::Result<void, BlobApiError>> clear_protected() const;
  // Flushes the metadata database.
  asio::awaitable<platform::error::Result<void, BlobApiError>> sync_db() const;
  // The tags from `from` (included) to `to` (excluded), absent bounds open, of the formats asked for;
  // each entry a tag or the error of reading it.
  asio::awaitable<platform::error::Result<std::vector<blobs::TagListItem>, BlobApiError>> list_tags(
      std::optional<blobs::Tag> from, std::optional<blobs::Tag> to, bool raw, bool hash_seq) const;
  // Every value a live temp tag protects.
  asio::awaitable<platform::error::Result<std::vector<blobs::HashAndFormat>, BlobApiError>> list_temp_tags() const;

  // What the store holds of `request`'s content and what it lacks (local_state.h), in one pass: the
  // root's first Bitfield; unless the request asks for the root alone, a verified export of the
  // root's present ranges read as a hash sequence (failed items skipped) while it streams, and the
  // first Bitfield of each requested child the store can name, in increasing child order. Requests
  // are made in that order; the pass stops early once the missing request passes its size limit.
  // Include local_state.h to call it. Errors: those of `await_first_bitfield` for the root or a child.
  asio::awaitable<platform::error::Result<blobs::LocalBlobState, BlobApiError>> local_state(
      protocol::GetRequest request) const;

  // Sends `ShutdownRequest` and waits for its reply. Fails when the request cannot be delivered or
  // the reply is dropped unanswered.
  asio::awaitable<RpcResult<void>> shutdown() const;

 private:
  platform::async::Sender<StoreMessage> inbox_;
};

}  // namespace corvane_blobs::api
