#pragma once
// The import of a file at a path: the file's bytes get into memory (a file of at most the data inline
// limit), into a temporary import file of the store (mode `Copy`: a copy-on-write clone where the file
// system has one, else the block copy) or stay where they are (mode `TryReference`), and are then
// hashed with their outboard in one pass.
//
// Progress sent here: `SizeKnown` {size} (waits), `Copied` {block offset} (try-sent, copy road only),
// `CopyFinished` (waits; not on the reference road), then the `OutboardHashed` reports of the hashing.

#include <optional>

#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/store/fs/import/import_context.h"
#include "corvane_blobs/store/fs/import/import_entry.h"
#include "corvane_blobs/store/fs/import/progress.h"

namespace corvane_blobs::store::fs::import {

// Produces the entry of the file at `request.path`, or an I/O error (nothing is sent on `progress`
// for it: the task that runs this reports `Failed`):
//   - "path must be absolute" (invalid input): the path does not begin with "/"; nothing was looked at;
//   - "path is not a file or symlink" (invalid input): neither a file nor a symbolic link, or (asked of
//     the opened file, links followed) a device, FIFO or socket; nothing was read. A link to a
//     directory passes and fails at its first read;
//   - the system's error of the metadata, the open or a read; "failed to fill whole buffer" (unexpected
//     end of file) when the file is shorter than its size;
//   - "file changed during import: " + path (kind other): the opened file's size, times or inode differ
//     after its last read (the copy, or the hashing of a referenced file) from before its first;
//   - broken pipe: the requester is gone; the errors of the copy and of the hashing.
// A temporary file made before a failure stays in the temporary directory. Resumes on the caller's
// executor; runs its file calls directly on it. `followed`: the path's metadata (links followed) when
// the caller has just asked for it; asked here otherwise.
asio::awaitable<IoResult<ImportEntry>> import_path(api::blobs::ImportPathRequest request, ImportContext ctx,
                                                  ProgressSender progress,
                                                  std::optional<IoResult<FileMetadata>> followed = std::nullopt);

// A file opened for import (read-only, without waiting for a FIFO's writer) with its metadata, taken
// of the opened file before its first read.
struct OpenedFile {
  std::shared_ptr<BlobFile> file;
  FileMetadata metadata;
};

// The regular file at the absolute path `path` (links followed), opened, with its metadata; nothing for
// anything else or on any failure (a relative path is not looked at), which `import_path` then sorts
// out. A regular file needs no look at the path first: one open and one metadata call answer whether it
// is a file and how large it is.
std::optional<OpenedFile> open_if_regular(const ImportContext& ctx, const std::filesystem::path& path);

// `import_path` of the regular file `opened` from `open_if_regular(ctx, request.path)`: the same items,
// result and errors, without the path's checks.
asio::awaitable<IoResult<ImportEntry>> import_opened(api::blobs::ImportPathRequest request, OpenedFile opened,
                                                    ImportContext ctx, ProgressSender progress);

}  // namespace corvane_blobs::store::fs::import
