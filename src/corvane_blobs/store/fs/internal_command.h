#pragma once
// The commands that the store's own tasks send to its main loop on the internal command channel
// (capacity 100).
//
//   FinishImport  an import task has the blob's hash: the main loop makes the temp tag in the import's
//                 scope and routes the finishing step to the hash's entity, which answers the
//                 requester on `progress`
//   ClearScope    a batch has ended: the main loop forgets its temp-tag scope

#include <optional>
#include <string>
#include <variant>

#include "corvane_blobs/store/requests/import_progress_item.h"
#include "corvane_blobs/format/hash_and_format.h"
#include "corvane_blobs/store/fs/import/import_entry.h"
#include "corvane_blobs/util/temp_tag.h"
#include "platform/async/channel.h"
#include "platform/log/owned_span.h"

namespace corvane_blobs::store::fs {

// The outcome of an import: the blob's hash, the format to tag it with, the scope of its temp tag and
// where its data and outboard lie.
using ImportEntry = import::ImportEntry;

struct FinishImport {
  ImportEntry entry;
  // The import's progress stream; the finishing step sends `Finished` or `Failed` on it.
  platform::async::Sender<api::blobs::ImportProgressItem> progress;
  // The span of the request that started the import (may be empty).
  platform::log::OwnedSpan span{};
  // The import's temp tag, which the main loop makes in the import's scope as it routes the step to the
  // entity; released when the step is done with it.
  std::optional<::corvane_blobs::util::TempTag> tag{};
};

struct ClearScope {
  ::corvane_blobs::util::Scope scope;
};

using StoreInternalCommand = std::variant<FinishImport, ClearScope>;

// "FinishImport { entry: ImportEntry { .. } }" or "ClearScope { scope: Scope(1) }".
std::string internal_command_debug(const StoreInternalCommand& command);

}  // namespace corvane_blobs::store::fs
