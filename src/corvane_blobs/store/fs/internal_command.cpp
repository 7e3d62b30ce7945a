/*
 * Renders an internal command as text for display, testing for `FinishImport` first and taking
 * `ClearScope` as the one remaining alternative.
 */
#include "corvane_blobs/store/fs/internal_command.h"

namespace corvane_blobs::store::fs {

std::string internal_command_debug(const StoreInternalCommand& command) {
  if (const auto* finish = std::get_if<FinishImport>(&command)) {
    return "FinishImport { entry: " + finish->entry.debug() + " }";
  }
  return "ClearScope { scope: " + std::get<ClearScope>(command).scope.debug() + " }";
}

}  // namespace corvane_blobs::store::fs
