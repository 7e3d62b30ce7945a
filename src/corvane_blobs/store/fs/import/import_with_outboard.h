#pragma once
// The step every import ends with once its data is in place (memory, a temporary file, an outside
// file): one pass over the data that gives the blob's hash and its outboard (docs/formats/outboard.md).
// An outboard of at most the outboard inline limit is built in memory; a larger one in a new temporary
// file of the store, written record by record at its final position.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "corvane_blobs/store/fs/import/import_context.h"
#include "corvane_blobs/store/fs/import/import_entry.h"
#include "corvane_blobs/store/fs/import/progress.h"

namespace corvane_blobs::store::fs::import {

// Reads `source` once, from offset 0, in refills of at most 1 MiB into one reused buffer (a memory
// source is read in place), hashes each refill's chunk groups side by side and writes their parents'
// records. A file source of 4 MiB or more is read and hashed on several threads at once (the
// runtime's blocking pool helps, see parallel_refills.h); the records are written here, in order. Before each refill it try-sends `OutboardHashed` {offset of each group in it}. Yields to the
// runtime once per refill. Resumes on the caller's executor.
//
// Returns the entry {hash, format, scope, source unchanged, outboard}, or:
//   - the requester gone (broken pipe), checked before any byte is read;
//   - a source shorter than its size: unexpected end of file, "failed to fill whole buffer";
//   - the read error of the source, the create or write error of the outboard file ("failed to write
//     whole buffer", write zero).
// On an error the temporary outboard file, if one was made, stays with the records written so far; the
// source is dropped (its file closed, a temporary data file left in place).
asio::awaitable<IoResult<ImportEntry>> import_with_outboard(ImportSource source, format::ContentFormat format,
                                                           ::corvane_blobs::util::Scope scope, ImportContext ctx,
                                                           ProgressSender progress);

// The root hash and outboard of data already in memory: the same bytes as import_with_outboard gives.
std::pair<format::Hash, std::vector<std::uint8_t>> compute_outboard_in_memory(std::span<const std::uint8_t> data);

}  // namespace corvane_blobs::store::fs::import
