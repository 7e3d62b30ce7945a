#pragma once
// The last step of a receive: writing what a ticket named, already complete in the device's store,
// under the output path.
//
// A single blob is exported to the output path itself. A collection is read in bounded windows: its
// hash sequence a window of 512 hashes at a time (`LocalHashSeq`), its metadata blob one chunk group
// (16 KiB) at a time by verified export through `CollectionMetaReader`, twice: a first pass checks the
// whole metadata (header, count, every length and UTF-8, names no longer than 4,096 bytes) and keeps
// nothing; then the
// count is checked against the sequence, the output folder made, and a second pass exports one entry
// at a time. Memory for a collection of any size is a few windows and one name.
//
// Every file goes through `OutputFolder`: written under a temporary name in its folder, renamed over
// its final name only when the export succeeded, never through a link (see received_output.h).
//
// Errors, each fails the step (files exported before a failing entry stay):
//   the hash sequence's: "invalid hash sequence" (size not a multiple of 32), "blob not complete", ...
//   "empty hash seq"                        a sequence without hashes
//   "invalid collection metadata" (cause)   the metadata does not decode; "File name too long"
//   "names and links length mismatch"       names + 1 != hashes
//   "unsafe path in received folder: {name}" the name through `terminal_safe`
//   "symbolic link in the output folder: ..." a link on an entry's way
//   the export's error, with the store's I/O error kept as its cause (e.g. "No space left on device")
//   the file system's I/O errors (a folder that cannot be made)
//
// Resumes on the caller's executor. Cancelled, it stops where it is: no temporary file stays (the
// staged file's owner removes it), files already renamed into place stay.

#include <filesystem>

#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/format/hash_and_format.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace core {

platform::async::asio::awaitable<platform::error::Result<void>> export_received(
    corvane_blobs::api::StoreClient store, corvane_blobs::format::HashAndFormat content,
    std::filesystem::path output);

}  // namespace core
