#pragma once
// `execute_get`: the requester side of one Get of the blob protocol (docs/formats/blob-protocol.md).
//
// One bidirectional stream: the request written in one write and the send side finished; then one
// blob answer per selected child in increasing child order (the root first when it is asked for),
// each verified and fed into the local store as it arrives (receive_blob_into_store.h); then, when the
// request's ranges have run out, a check that the provider ended its side. Children c >= 1 are the
// hashes of the root read as a hash sequence from the local store, a window of 512 hashes at a time
// (local_hash_seq.h), so the root must be complete locally by the time the first child is due.
//
// While the get runs, every stream the provider opens toward us is accepted and dropped at once
// (STOP_SENDING, our half finished), so a provider cannot pin memory in the QUIC core with streams
// the protocol never reads.
//
// Errors (`GetError`), each ending the get at once:
//   LocalFailure      the stream pair could not be opened ("failed to open stream pair: ..."); the
//                     root is not complete locally or its hashes could not be read; any
//                     LocalFailure of the per-blob step;
//   ConnectedNext     the request could not be sent (cause `RequestWriteError`: RequestTooBig when
//                     it is over 1,048,576 bytes, and then nothing is written; Write);
//   BadRequest        children are asked for but the root's size is not a multiple of 32
//                     ("invalid hash sequence"), found after the root itself was received;
//   AtBlobHeaderNext, Decode, RpcSend   from the per-blob step;
//   AtClosingNext     reading past the last blob failed (cause `AtClosingNextError`).
// One surplus byte after the last blob is logged at ERROR ("Unexpected extra data at the end of the
// stream", target corvane_blobs::get::fsm) and the get succeeds. When the ranges select children
// past the end of the root's sequence, the get ends there without the end check.
//
// `bound`, when given, is offered every blob's size header (size_bound.h) and may end the get there.
//
// No time limit: a provider that keeps the connection alive and sends nothing keeps the get waiting.
// Resumes on the caller's executor; cancelling it drops the streams and any import in flight (what the
// store already wrote stays). Needs a current runtime (the stream-dropping tasks are spawned on it).

#include <boost/asio/awaitable.hpp>

#include "corvane/connection.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/get/error.h"
#include "corvane_blobs/get/get_progress_item.h"
#include "corvane_blobs/get/size_bound.h"
#include "corvane_blobs/protocol/request.h"
#include "platform/async/channel.h"

namespace corvane_blobs::get {

boost::asio::awaitable<platform::error::Result<Stats, GetError>> execute_get(
    api::StoreClient store, corvane::Connection connection, protocol::GetRequest request,
    platform::async::Sender<GetProgressItem> progress, std::shared_ptr<SizeBound> bound = nullptr);

}  // namespace corvane_blobs::get
