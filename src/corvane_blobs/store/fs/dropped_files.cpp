/*
 * Derives, from which alternative each location of an entry state holds, the file parts that a
 * write leaves unreferenced and those that a row still refers to.
 */
#include "corvane_blobs/store/fs/dropped_files.h"

namespace corvane_blobs::store::fs {

std::vector<BlobFilePart> files_dropped_by_update(const EntryState& stored, const EntryState& written) {
  const auto* complete = written.as_complete();
  if (stored.as_partial() == nullptr || complete == nullptr) return {};
  // For example, a Partial blob completed with inline data and an Owned outboard gives Sizes,
  // Bitfield and Data; Outboard is left out because the written row still names that file.
  std::vector<BlobFilePart> out{BlobFilePart::Sizes, BlobFilePart::Bitfield};
  if (!std::holds_alternative<OwnedData>(complete->data_location)) out.push_back(BlobFilePart::Data);
  if (!std::holds_alternative<OwnedOutboard>(complete->outboard_location)) out.push_back(BlobFilePart::Outboard);
  return out;
}

std::vector<BlobFilePart> files_named_by(const EntryState& state) {
  const auto* complete = state.as_complete();
  if (complete == nullptr) return {BlobFilePart::Outboard, BlobFilePart::Data, BlobFilePart::Sizes, BlobFilePart::Bitfield};
  std::vector<BlobFilePart> out;
  if (std::holds_alternative<OwnedOutboard>(complete->outboard_location)) out.push_back(BlobFilePart::Outboard);
  if (std::holds_alternative<OwnedData>(complete->data_location)) out.push_back(BlobFilePart::Data);
  return out;
}

}  // namespace corvane_blobs::store::fs
