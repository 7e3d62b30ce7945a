#pragma once
// Sending one blob's verified ranges on a request's response stream: the store's export items become
// bytes on the QUIC stream in the order they come (size as 8 bytes little-endian, parent pairs as
// their 64 bytes, chunk groups as their data), neither reordered nor checked again. Chunk groups go
// to the stream straight from the store's shared buffer, with no copy of ours; only the size and
// the pairs pass through small slices.
//
// The send succeeds only at the export's `Finished` item. An item stream that closes before it (the
// store stopped, or a blob whose size it does not know yet) fails with `MpscRecv`, so a shortened
// blob is never passed off as whole; a `Failed` item fails with `ExportTrellaneInner`; a write
// failure with `ExportTrellaneIo`. Bytes written before a failure stay written and counted; the
// caller resets the stream (`stream_error_code`: 3 for all of these, 1 or 2 for a consumer's
// refusal). The item receiver is dropped when the send ends, also with items left.
//
// After each chunk group is written and counted, the tracker hears of the progress and may throttle;
// without a consumer (the default sender) neither does anything. The export's buffer of 32 items is
// all the store runs ahead of the network: a slow peer slows the export, it does not fill memory.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/store/requests/encoded_item.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/api/verified_export_error.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/provider/events.h"
#include "platform/async/channel.h"
#include "platform/error/error.h"
#include "platform/quic/driver/send_stream.h"
#include "trellane/chunk_range_set.h"

namespace corvane_blobs::provider {

// The answering half of one request with the counters its statistics report.
struct SendSide {
  platform::quic::driver::SendStream stream;
  RequestTracker tracker;
  std::uint64_t payload_bytes_written = 0;  // chunk-group data bytes
  std::uint64_t other_bytes_written = 0;    // size headers, parent pairs, observe updates
};

using SendResult = platform::error::Result<void, api::ExportTrellaneError>;

// Items of the store's export asked for per blob.
inline constexpr std::size_t kExportItemBuffer = 32;

// Exports `ranges` of blob `hash` from `store` and sends them. `index` is the blob's position in the
// request (0 for a Get's root, k for its k-th child, the list position for GetMany); it reaches only
// the transfer-started update. A failure to open the export is the blob API's conversion of it.
// `side` and `store` must stay valid until the returned awaitable completes.
asio::awaitable<SendResult> send_blob_ranges(SendSide& side, const api::StoreClient& store, format::Hash hash,
                                             trellane::ChunkRangeSet ranges, std::uint64_t index);

// The sending loop over an export already open.
// `side` must stay valid until the returned awaitable completes.
asio::awaitable<SendResult> send_export_items(SendSide& side, platform::async::Receiver<api::blobs::EncodedItem> items,
                                              format::Hash hash, std::uint64_t index);

}  // namespace corvane_blobs::provider
