#pragma once
// The import of a buffer already in memory. Data within the data inline limit whose outboard is within
// the outboard inline limit is hashed on the spot and stays the same shared buffer; anything larger
// goes through the byte-stream collection as a stream of one chunk (so to a temporary import file) and
// is hashed from there, so the memory held never exceeds the inline limits.
//
// Progress: `SizeKnown` {size}, `CopyFinished` (both wait), then, on the stream road, the
// `OutboardHashed` reports of the hashing.

#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/store/fs/import/import_context.h"
#include "corvane_blobs/store/fs/import/import_entry.h"
#include "corvane_blobs/store/fs/import/progress.h"

namespace corvane_blobs::store::fs::import {

// The entry of `request.data`, or an I/O error: broken pipe when the requester is gone, the errors of
// the temporary file and of the hashing on the stream road (a temporary file stays). Resumes on the
// caller's executor.
asio::awaitable<IoResult<ImportEntry>> import_bytes(api::blobs::ImportBytes request, ImportContext ctx,
                                                   ProgressSender progress);

}  // namespace corvane_blobs::store::fs::import
