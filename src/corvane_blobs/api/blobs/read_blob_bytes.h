#pragma once
// `read_blob_bytes`: a whole blob read into memory through a verified export of all its chunks.

#include "corvane_blobs/util/bytes.h"
#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/api/verified_export_error.h"

namespace corvane_blobs::api::blobs {

using util::Bytes;

// The blob's bytes: no data gives an empty buffer, a single chunk group (a blob of at most 16 KiB)
// gives that group's own buffer as the store sent it (no copy), several are joined into one new
// buffer in arrival order. Only an export that ends with `Finished` is a result: the store sends
// that once every requested chunk went out.
// Errors (VerifiedExportError):
//   the request channel's failure as `convert_api_error` maps it (Send when the store has stopped);
//   ExportTrellaneInner  the store sent `Failed` (it could not read or verify what it needed, e.g.
//                        a partial blob whose size is known but whose chunks are missing);
//   ExportTrellaneIo     "unexpected end of stream": the stream closed before `Finished` (the
//                        export was cut short, or the store holds a partial blob of unknown size),
//                        so a cut-off blob is never handed back as the whole one.
asio::awaitable<platform::error::Result<Bytes, VerifiedExportError>> read_blob_bytes(StoreClient client, Hash hash);

}  // namespace corvane_blobs::api::blobs
