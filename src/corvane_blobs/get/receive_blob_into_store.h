#pragma once
// `receive_blob_into_store`: one blob answer of a get response (8-byte size header, then the verified
// items of the requested ranges) read, checked and fed into the local store's verified import, with a
// progress count after every item.
//
// Memory: the size header is the provider's claim until the blob's last chunk verifies, so it sizes
// nothing but the import's item channel, `import_buffer_size` (2 to 64 items); the decoder holds one
// chunk group at a time. Read through a util::ReadAheadSource, the groups on their way to the store
// are slices of its buffers, each kept until the store is done with its last slice.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/get/error.h"
#include "corvane_blobs/get/get_progress_item.h"
#include "corvane_blobs/get/get_reader.h"
#include "platform/async/channel.h"
#include "trellane/chunk_range_set.h"
#include "trellane/tree_geometry.h"

namespace corvane_blobs::get {

// Whole chunk groups of the claimed size, at most 62, plus two.
constexpr std::size_t import_buffer_size(std::uint64_t size) noexcept {
  const std::uint64_t groups = size / trellane::kGroupSize;
  return static_cast<std::size_t>(groups < 62 ? groups : 62) + 2;
}

// Reads the answer for `hash` (requested `ranges`, cut here to the announced size) from `reader` and
// hands every verified item to an import of that hash, sending `Progress` (payload_bytes_read after
// the item) on `progress` as soon as the item verified. Items reach the store in groups of up to eight
// chunk groups with their parents (never more than the import channel holds); every item that
// verified reaches it before a failure ends the step. Reading and the store's import run together;
// the first failure ends the step:
//   AtBlobHeaderNext  the stream ended before 8 bytes of header (no cause: the provider has no
//                     answer for this blob), or the read failed (cause: the I/O error);
//   Decode            size 0 with a hash other than the empty blob's (LeafHashMismatch 0), or an
//                     item that did not arrive whole or did not verify (the DecodeError);
//   LocalFailure      opening the import failed (RpcError), the progress receiver is gone, the store
//                     reported a failed import (its I/O error), or its result channel closed
//                     unanswered ("error reading from import stream: ...");
//   RpcSend           the store ended the import while items were still being handed over.
// `admit`, when given, sees the size header before anything else of the blob is read; refused, the
// step ends with AtBlobHeaderNext ("blob larger than the fetch allows") and nothing of it is stored.
// Size 0 with the empty blob's hash opens no import and sends no progress. Counters: 8 for the
// header, then the decoder's. On success the reader is positioned at the next answer; on failure the
// import is dropped (the store keeps what it verified and wrote, by its own rules). Resumes on the
// caller's executor; cancelling it drops the import and leaves the reader's stream mid-answer.
boost::asio::awaitable<platform::error::Result<std::unique_ptr<GetReader>, GetError>> receive_blob_into_store(
    std::unique_ptr<GetReader> reader, format::Hash hash, trellane::ChunkRangeSet ranges, api::StoreClient store,
    platform::async::Sender<GetProgressItem> progress, std::function<bool(std::uint64_t size)> admit = {});

}  // namespace corvane_blobs::get
