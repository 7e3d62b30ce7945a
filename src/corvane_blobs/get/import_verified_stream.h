#pragma once
// `import_verified_stream`: one blob as a verified stream (8-byte little-endian size, then the parent
// pairs and chunk groups of `ranges` cut to that size, in pre-order; docs/formats/verified-stream.md)
// read from `source`, checked item by item against `hash`, and written into the store through a
// verified import (`ImportTrellaneRequest`, an item channel of 32). Reading and the store's import run
// together; every item reaches the store only once it verified, in stream order, and nothing is read
// past the blob's last item, so `source` is then positioned at whatever follows (the next blob of a
// push, or its end). This is how a provider takes pushed data; the requester's get has its own step
// (receive_blob_into_store.h), beside it.
//
// Memory: the size header is the sender's claim until the blob's last chunk verifies, so it sizes no
// buffer and no file here; the decoder holds one chunk group at a time, the import channel at most 32
// items. The store writes items at their offsets and does not reserve or truncate to the claim.
//
// Size 0 with the empty blob's hash: success at once, no store request. Errors (`BlobApiError`):
//   Rpc     the import could not be handed to the store (it has stopped); nothing more is read
//   Inner   an I/O error:
//             the stream ended inside the size header, a parent pair or a chunk group: UnexpectedEof
//               "unexpected end of stream"; any other read failure as it came;
//             size 0 with another hash: InvalidData "invalid size for hash";
//             an item that does not verify: InvalidData "parent hash mismatch (level L, block B)" or
//               "leaf hash mismatch (offset O)";
//             the store failed the import: its error, which wins over a reading failure; a result
//               channel closed unanswered: Other;
//             the store ended the import while items were still being handed over: BrokenPipe.
// Nothing is rolled back: what the store verified and wrote before a failure stays, by its rules.
// Neither stops nor resets the stream: after a failure the caller decides.
//
// `source` is borrowed: it must outlive the operation. Resumes on the caller's executor; cancelling
// it drops the import and leaves `source` mid-blob.

#include <boost/asio/awaitable.hpp>

#include "corvane_blobs/api/blob_api_error.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/format/hash.h"
#include "corvane_blobs/util/stream.h"
#include "platform/error/error.h"
#include "trellane/chunk_range_set.h"

namespace corvane_blobs::get {

// Items the import channel holds before reading waits for the store.
inline constexpr std::size_t kVerifiedImportBuffer = 32;

boost::asio::awaitable<platform::error::Result<void, api::BlobApiError>> import_verified_stream(
    api::StoreClient store, format::Hash hash, trellane::ChunkRangeSet ranges, util::ByteSource& source);

}  // namespace corvane_blobs::get
