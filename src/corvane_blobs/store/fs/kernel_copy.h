#pragma once
// Moving bytes between two open files inside the kernel (copy_file_range), without passing them
// through this process.

#include <cstdint>

#include "corvane_blobs/store/fs/file_system.h"

namespace corvane_blobs::store::fs {

// Copies up to `len` bytes at `offset` of `source` to the same offset of `target`; returns how many (0
// at or past the end of `source`). Kind unsupported where the two files cannot do that (files of two
// file systems, or files not opened by the real file system): the caller then reads and writes. May
// fail with kind interrupted (callers retry).
IoResult<std::size_t> copy_range_in_kernel(const BlobFile& source, std::uint64_t offset, BlobFile& target,
                                           std::size_t len);

}  // namespace corvane_blobs::store::fs
