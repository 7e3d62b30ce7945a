#pragma once
// What an import's steps take from the store: its options (inline limits, the temporary directory),
// shared read-only for the whole import, and the file interface every file operation goes through.

#include <memory>

#include "corvane_blobs/store/fs/file_system.h"
#include "corvane_blobs/store/fs/options.h"

namespace corvane_blobs::store::fs::import {

struct ImportContext {
  std::shared_ptr<const StoreOptions> options;
  // Not owned; outlives every import (the store's, or the real one).
  FileSystem* fs = &real_file_system();
};

}  // namespace corvane_blobs::store::fs::import
