#pragma once
// The store's block copy of a file: 1 MiB at a time, each block moved inside the kernel
// (copy_file_range) where both files allow it, else through one reused buffer, with a report per block.
// Used by the path import (a file copied into a temporary import file) and by the export of a blob to
// a path.
//
// One thread copies. Threads filling windows of a shared mapping of the target each (tmpfs, 1 GiB)
// were measured at 0.30 s against 0.60 s on one machine, and at 0.9 s against 0.5 s on another, a
// virtual machine where page faults and TLB shootdowns cost most, for 7 s of CPU against 0.5 s.

#include <cstdint>
#include <functional>

#include "corvane_blobs/store/fs/file_system.h"
#include "platform/async/executor.h"

namespace corvane_blobs::store::fs::import {

namespace asio = platform::async::asio;

inline constexpr std::uint64_t kCopyBlock = 1 << 20;

// Called with the offset where each block starts (0, 1048576, ...; never the size itself), after the
// block is written; an error ends the copy with it (the requester gone).
using CopyReport = std::function<IoResult<void>(std::uint64_t offset)>;

// Copies bytes [0, size) of `source` to `target` at the same offsets, yielding to the runtime after
// every block. Both files are borrowed and must outlive the copy. Resumes on the caller's executor.
// Errors: a source shorter than `size` (unexpected end of file, "failed to fill whole buffer", after
// the blocks that could be read were written), a read or write error, a write that accepts nothing
// ("failed to write whole buffer", write zero), or the report's error.
asio::awaitable<IoResult<void>> copy_with_progress(std::shared_ptr<const BlobFile> source, std::uint64_t size,
                                                   std::shared_ptr<BlobFile> target, CopyReport report);

}  // namespace corvane_blobs::store::fs::import
