#pragma once
// The items of an import's progress stream (`ImportBytes`, `ImportPathRequest`,
// `ImportByteStreamRequest`), in variant order. The store sends at most one `Finished` or `Failed`,
// always as its last item; `Finished` carries the temp tag that protects the new blob.

#include <cstdint>
#include <variant>

#include "corvane_blobs/util/temp_tag.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::api::blobs {

// How a file is imported: copied into the store's data directory, or kept where it is as the blob's
// data where the store can.
enum class ImportMode : std::uint8_t { Copy = 0, TryReference = 1 };
// "Copy" or "TryReference".
const char* import_mode_name(ImportMode mode) noexcept;

struct ImportProgressItem {
  // Bytes of the data copied into the store so far.
  struct Copied {
    std::uint64_t offset = 0;
  };
  // The blob's size in bytes.
  struct SizeKnown {
    std::uint64_t size = 0;
  };
  // The data is in place (copied, in memory or referenced).
  struct CopyFinished {};
  // Bytes hashed into the outboard so far, a whole number of 1024-byte chunks.
  struct OutboardHashed {
    std::uint64_t offset = 0;
  };
  // The blob is complete in the store; the tag names and protects it.
  struct Finished {
    util::TempTag tag;
  };
  struct Failed {
    platform::error::IoError error;
  };

  std::variant<Copied, SizeKnown, CopyFinished, OutboardHashed, Finished, Failed> value;
};

}  // namespace corvane_blobs::api::blobs
