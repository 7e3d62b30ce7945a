#pragma once
// The store's block copy of a file: 1 MiB at a time, each block moved inside the kernel
// (copy_file_range) where both files allow it, else through one reused buffer, with a report per block.
// A large copy onto tmpfs goes faster on several threads of the runtime's blocking pool, each filling
// its own windows of a shared mapping of the target (see ParallelCopy).
// Used by the path import (a file copied into a temporary import file) and by the export of a blob to
// a path.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "corvane_blobs/store/fs/file_system.h"
#include "platform/async/executor.h"

namespace corvane_blobs::store::fs::import {

namespace asio = platform::async::asio;

inline constexpr std::uint64_t kCopyBlock = 1 << 20;

// Called on the copy's executor with the offset where each block starts (0, 1048576, ...; never the
// size itself), in increasing order, once that block and every block before it are written; an error
// ends the copy with it (the requester gone).
using CopyReport = std::function<IoResult<void>(std::uint64_t offset)>;

// When and how a copy is spread over threads. The defaults are what measurements on 8 cores chose
// (an export of 1 GiB, tmpfs to tmpfs: 0.30-0.35 s instead of 0.60 s, for 1.6-1.9 s of CPU instead of
// 0.6 s; 8 MiB windows took as long, 4 MiB ones 0.33-0.40 s; 8 threads 0.30 s where 6 took 0.35 s,
// for 2.2 s of CPU instead of 2.0); tests lower them.
struct ParallelCopy {
  // Copies of at least this many bytes; smaller ones stay on the caller's thread, where the threads'
  // start and the mapping's page faults cost more than they save.
  std::uint64_t from = std::uint64_t{64} << 20;
  // Each thread takes the next window of this many bytes (a whole number of blocks), maps it, has the
  // kernel read the source into it a MiB at a time, letting go of each MiB's pages once it is written,
  // and unmaps it: the copy holds about a MiB of the target per thread in memory, whatever the window.
  std::uint64_t window = std::uint64_t{16} << 20;
  // At most this many threads, and never more than the machine's cores.
  std::size_t threads = 8;
};

// Copies bytes [0, size) of `source` to `target` at the same offsets, yielding to the runtime after
// every block (the parallel road waits for its threads instead). The copy holds both files until it
// and every thread it started are done; no thread touches them after it returns. Resumes on the
// caller's executor.
//
// The parallel road is taken for a copy of at least `parallel.from` bytes on a runtime (it uses its
// blocking pool) where it pays off (mapped_copy_pays_off: a target on tmpfs, opened for reading and
// writing); it first sets the target's length to `size`. Should it fail in any way, the copy goes on
// from the first block it has not reported, on the road of a small copy, which then meets and reports
// the system's own error. A failed copy may leave the target partly written and `size` long.
//
// Errors: a source shorter than `size` (unexpected end of file, "failed to fill whole buffer", after
// the blocks that could be read were written and reported), a read or write error, a write that
// accepts nothing ("failed to write whole buffer", write zero), or the report's error.
//
// Cancelled (the awaiting coroutine destroyed), the copy's threads stop after the window they are in;
// they own both files until then.
asio::awaitable<IoResult<void>> copy_with_progress(std::shared_ptr<const BlobFile> source, std::uint64_t size,
                                                   std::shared_ptr<BlobFile> target, CopyReport report,
                                                   ParallelCopy parallel = {});

}  // namespace corvane_blobs::store::fs::import
