/*
 * Turns each store operation into a request record, passes it to a call template and wraps the
 * pending call in the type its caller works with. One-shot replies go through a helper coroutine
 * that awaits the call and sorts its failures; streamed replies are handed, not yet awaited, to a
 * progress or handle object. The public methods are ordinary functions rather than coroutines, so
 * the trace line and the capture of the log span happen at the call, while the coroutine bodies
 * wait until they are awaited.
 */
#include "corvane_blobs/api/store_client.h"

#include "corvane_blobs/api/blobs/observe.h"
#include "platform/log/log.h"

namespace corvane_blobs::api {

namespace {

// The one users' log filters name, kept although it differs from the folder (api).
constexpr const char* kStoreClientTarget = "corvane_blobs::api::blobs";

// The reply nests two results. The outer one fails when the request or its reply was lost and
// becomes `Rpc`; the inner one is the store's own answer and its error becomes `Inner`. The outer
// must be tested first, because `*reply` holds nothing after a channel failure.
asio::awaitable<platform::error::Result<blobs::Tag, BlobApiError>> tag_reply(
    asio::awaitable<RpcResult<blobs::IoResult<blobs::Tag>>> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return platform::error::unexpected(BlobApiError::rpc(std::move(reply.error())));
  if (!*reply) co_return platform::error::unexpected(BlobApiError::inner(std::move(reply->error())));
  // The first `*` opens the channel's result and the second the store's, which leaves the tag
  // itself to move out.
  co_return std::move(**reply);
}

// Drops the empty `std::monostate` of the reply, so callers see plain success or the channel's
// error as it is, not wrapped in a `BlobApiError`.
asio::awaitable<RpcResult<void>> shutdown_call(asio::awaitable<RpcResult<std::monostate>> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return platform::error::unexpected(std::move(reply.error()));
  co_return RpcResult<void>{};
}
// Completes once the request is in the store's inbox, not when the import is done: the outcome
// arrives later on `result`. In the pair, `first` is the sender for items and `second` the
// receiver of that outcome.
asio::awaitable<RpcResult<ImportTrellaneHandle>> open_import(
    asio::awaitable<RpcResult<std::pair<platform::async::Sender<blobs::ContentItem>,
                                        platform::async::OneshotReceiver<blobs::IoResult<void>>>>>
        call) {
  auto opened = co_await std::move(call);
  if (!opened) co_return platform::error::unexpected(std::move(opened.error()));
  co_return ImportTrellaneHandle{std::move(opened->first), std::move(opened->second)};
}
// For replies without a store result around them, so `Rpc` is the one error made here. Errors
// inside the value, such as a tag list entry that could not be read, pass through untouched.
template <class T>
asio::awaitable<platform::error::Result<T, BlobApiError>> value_reply(asio::awaitable<RpcResult<T>> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return platform::error::unexpected(BlobApiError::rpc(std::move(reply.error())));
  co_return std::move(*reply);
}

// Sorts errors as `tag_reply` does; the inner result carries no value, so success is built anew.
asio::awaitable<platform::error::Result<void, BlobApiError>> io_reply(asio::awaitable<RpcResult<blobs::IoResult<void>>> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return platform::error::unexpected(BlobApiError::rpc(std::move(reply.error())));
  if (!*reply) co_return platform::error::unexpected(BlobApiError::inner(std::move(reply->error())));
  co_return platform::error::Result<void, BlobApiError>{};
}

}  // namespace

asio::awaitable<platform::error::Result<void, BlobApiError>> StoreClient::delete_blobs(std::vector<blobs::Hash> hashes) const {
  blobs::BlobDeleteRequest request{std::move(hashes), false};
  // The trace must come before the call, which moves the request and its hashes away.
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(request));
  return io_reply(call_once(std::move(request)));
}

asio::awaitable<platform::error::Result<void, BlobApiError>> StoreClient::clear_protected() const {
  return io_reply(call_once(blobs::ClearProtectedRequest{}));
}

asio::awaitable<platform::error::Result<void, BlobApiError>> StoreClient::sync_db() const {
  return io_reply(call_once(blobs::SyncDbRequest{}));
}

asio::awaitable<platform::error::Result<std::vector<blobs::TagListItem>, BlobApiError>> StoreClient::list_tags(
    std::optional<blobs::Tag> from, std::optional<blobs::Tag> to, bool raw, bool hash_seq) const {
  // The record takes `hash_seq` before `raw`, the reverse of this method's parameters. Both are
  // `bool`, so swapping them would still compile and ask for the wrong formats.
  blobs::ListTagsRequest request{hash_seq, raw, std::move(from), std::move(to)};
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(request));
  return value_reply(call_once(std::move(request)));
}

asio::awaitable<platform::error::Result<std::vector<blobs::HashAndFormat>, BlobApiError>> StoreClient::list_temp_tags()
    const {
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(blobs::ListTempTagsRequest{}));
  return value_reply(call_once(blobs::ListTempTagsRequest{}));
}

blobs::ImportProgress StoreClient::import_bytes(blobs::ImportBytes options) const {
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(options));
  // The progress object gets the inbox as well as the call, so that `await_import_with_tag` can
  // send its tag request to the same store.
  return blobs::ImportProgress(inbox_, call_items(std::move(options), kReplyCapacity));
}

blobs::ImportProgress StoreClient::import_path(blobs::ImportPathRequest options) const {
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(options));
  return blobs::ImportProgress(inbox_, call_items(std::move(options), kReplyCapacity));
}

blobs::ExportPathProgress StoreClient::export_path(blobs::ExportPathRequest request) const {
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(request));
  return blobs::ExportPathProgress(call_items(std::move(request), kReplyCapacity));
}

blobs::VerifiedExportHandle StoreClient::export_trellane(blobs::ExportTrellaneRequest request,
                                                         std::size_t capacity) const {
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(request));
  return blobs::VerifiedExportHandle(call_items(std::move(request), capacity));
}

blobs::ObserveHandle StoreClient::observe(blobs::Hash hash) const {
  blobs::ObserveRequest request{hash};
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(request));
  // The empty blob is answered here without the store. The trace line is already written by then,
  // so a log can show an observe request that the inbox never receives.
  if (hash == blobs::Hash::empty()) return blobs::ObserveHandle(blobs::empty_blob_observation());
  return blobs::ObserveHandle(call_items(std::move(request), kReplyCapacity));
}

blobs::BlobListHandle StoreClient::list_blobs() const {
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(blobs::ListRequest{}));
  return blobs::BlobListHandle(call_items(blobs::ListRequest{}, kReplyCapacity));
}

asio::awaitable<platform::error::Result<blobs::Tag, BlobApiError>> StoreClient::create_tag(
    blobs::HashAndFormat value) const {
  blobs::CreateTagRequest request{value};
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(request));
  return tag_reply(call_once(std::move(request)));
}

asio::awaitable<RpcResult<ImportTrellaneHandle>> StoreClient::import_trellane(blobs::ImportTrellaneRequest request,
                                                                              std::size_t capacity) const {
  KESTRUNE_TRACE(kStoreClientTarget, blobs::request_debug(request));
  // The temporary client may end with this statement: `call_updates` copies the inbox sender into
  // the coroutine's own parameters, and the pending call keeps no pointer to the client.
  return open_import(StoreClient(*this).call_updates(std::move(request), capacity));
}

asio::awaitable<RpcResult<void>> StoreClient::shutdown() const { return shutdown_call(call_once(blobs::ShutdownRequest{})); }

}  // namespace corvane_blobs::api
