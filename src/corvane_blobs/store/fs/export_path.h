#pragma once
// Writing a complete blob to a file at a path (`ExportPathRequest`): the body of the export command on
// the blob's entity actor, and the file copy it uses.
//
// Items, in order: `SizeKnown`(size) once the blob and its source are known, `Copied`(offset) for each
// 1 MiB block of a block copy (never waited for: a full channel drops them), then `Finished`, or one
// `Failed` in place of whatever had not been sent yet.
//
// Modes:
//   Copy          the target becomes an independent copy: a copy-on-write clone where the file system
//                 makes one, else a block copy; the store's own files and entry stay as they are.
//   TryReference  the blob's data afterwards lives at the target: an owned data file is renamed there
//                 (copied when the target lies on another file system: the owned file then stays in the
//                 data directory, unreferenced); data already in outside files is copied from the first
//                 of them and the target joins their list (sorted in path order, each path once, at most
//                 8 kept). The target and its directory are synced before the new entry is recorded. If
//                 recording fails after a rename, the file is renamed back to its owned place first.
//   Data kept inline in the database is written to the target in either mode and nothing is recorded.
//
// The target must be an absolute path; its missing parent directories are created before the blob is
// looked up. Refused before anything is written (kind invalid input):
//   "path is not absolute"                 a relative target
//   "target is not a regular file"         a directory, device, FIFO or socket at the target
//   "target is a dangling symbolic link"   a link to nothing (writing through it would create a file
//                                          wherever it points)
//   "target is inside the store's directory"  a file in the store's data or temporary directory
//   "target is the blob's own data file"   the owned data file itself, a hard or symbolic link to it
// A target that is already the same file as the blob's outside source (that path, a hard link or a
// symbolic link to it) is left untouched: `SizeKnown`, then `Finished` (in TryReference the list is
// recorded as usual). Other errors: "no entry found" (not found), "cannot export partial entry"
// (invalid input), "no external data path" (not found), a source shorter than the blob "failed to fill
// whole buffer" (unexpected end of file), the file system's errors, the metadata actor's errors, and a
// receiver gone (broken pipe, "the export's progress receiver is gone"; the export stops at that send,
// during a block copy at the next block). Bytes are copied as stored, not checked against the hash. A
// failed Copy leaves what was written of the target.
//
// Runs among the other commands of the blob's entity, reading the entry from the metadata database (not
// from the handle) and holding no lock across a wait. Cancellation stops it where it waits; a rename
// that was not yet recorded is then not undone.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "corvane_blobs/store/requests/export_path_item.h"
#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/store/fs/blob_state.h"
#include "platform/async/channel.h"

namespace corvane_blobs::store::fs {

using ExportPathSender = platform::async::Sender<api::blobs::ExportPathItem>;

asio::awaitable<void> export_path(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                  api::blobs::ExportPathRequest request, ExportPathSender tx);

enum class CopyOutcome : std::uint8_t { Reflinked, Copied };
// "Reflinked" or "Copied".
const char* copy_outcome_name(CopyOutcome outcome) noexcept;

// Makes `target` hold bytes [0, size) of `source`: a copy-on-write clone first (no progress; a clone
// longer than `size` is cut to it, a shorter one fails as a short read does), else a block copy into
// the target (created or truncated) with a `Copied` item per block. The file system must outlive the
// copy. Errors as above; a failure leaves what was written of the target.
asio::awaitable<IoResult<CopyOutcome>> copy_data_file(FileSystem* fs, std::filesystem::path source,
                                                      std::filesystem::path target, std::uint64_t size,
                                                      ExportPathSender progress);

}  // namespace corvane_blobs::store::fs
