#pragma once
// Which of a blob's files an `Update` leaves unreferenced, and which files a stored entry state names,
// as pure decisions for the metadata actor to queue in, or withdraw from, the delete set.
//
// Only the step from a stored `Partial` to a written `Complete` drops files: the sizes and bitfield
// files always, the data file when the complete state's data is not `Owned` (inline or outside), and the
// outboard file when its outboard is not `Owned`. Any other pair queues nothing: a merge that keeps the
// stored `Owned` keeps its file.

#include <vector>

#include "corvane_blobs/store/fs/entry_state.h"
#include "corvane_blobs/store/fs/options.h"

namespace corvane_blobs::store::fs {

// `stored`: the state before the command; `written`: the state the command writes (after the merge).
std::vector<BlobFilePart> files_dropped_by_update(const EntryState& stored, const EntryState& written);

// The files a row holding `state` refers to: all four for a `Partial` blob; for a `Complete` one the
// data file when its data is `Owned` and the outboard file when its outboard is `Owned`.
std::vector<BlobFilePart> files_named_by(const EntryState& state);

}  // namespace corvane_blobs::store::fs
