#pragma once
// Moving bytes between two open files inside the kernel (copy_file_range, or a positioned read into a
// mapping of the target), without passing them through this process.

#include <cstdint>

#include "corvane_blobs/store/fs/file_system.h"

namespace corvane_blobs::store::fs {

// Copies up to `len` bytes at `offset` of `source` to the same offset of `target`; returns how many (0
// at or past the end of `source`). Kind unsupported where the two files cannot do that (files of two
// file systems, or files not opened by the real file system): the caller then reads and writes. May
// fail with kind interrupted (callers retry).
IoResult<std::size_t> copy_range_in_kernel(const BlobFile& source, std::uint64_t offset, BlobFile& target,
                                           std::size_t len);

// True when copy_range_through_mapping, on several threads, beats copy_range_in_kernel between the two
// files: both opened by the real file system, the target a regular file opened for reading and
// writing on a file system that keeps its files in memory (tmpfs). Elsewhere a page fault in a mapped
// file allocates blocks and journals: on ext4 a mapped copy of 1 GiB on 6 threads took 0.57 s and
// 3 s of CPU, copy_file_range 0.35 s. A call may still fail.
bool mapped_copy_pays_off(const BlobFile& source, const BlobFile& target);

// Copies `len` bytes at `offset` of `source` to the same offset of `target` through a shared writable
// mapping of that range of the target, made for the call and removed before it returns. The kernel
// fills the mapping (a positioned read of `source` into it), so nothing takes the target's write
// lock: calls for different ranges of one target run in parallel on several threads. A target page
// the system cannot provide (no space left, the target cut shorter meanwhile) fails the read, never
// raises a signal in this process. The read goes a MiB at a time, and the pages of each MiB written
// leave this process's memory at once (they stay in the file), so a large range costs no more resident
// memory than a MiB. What was copied is in the target's page cache on return: reads and syncs of the
// target see it, no flush of the mapping is needed.
// Precondition: the target is at least `offset + len` long (its length is not changed here).
// Works on any file system (mapped_copy_pays_off says where it is worth it).
// Returns how many bytes were copied: all of them, or fewer when the source ends first (0 at or past
// its end). Errors: kind unsupported where the two files are not both opened by the real file system
// or the target is no regular file opened for reading and writing, or where the system refuses such a
// mapping of the target; else the system's error of the mapping or of the read (a target page it could
// not provide is "Bad address").
IoResult<std::size_t> copy_range_through_mapping(const BlobFile& source, std::uint64_t offset, BlobFile& target,
                                                 std::size_t len);

}  // namespace corvane_blobs::store::fs
