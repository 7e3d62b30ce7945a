#pragma once
// The items of an export to a path (`ExportPathRequest`), in variant order: the size first, progress
// counts, then `Finished` once the target file is written, or one `Failed` in place of the rest.

#include <cstdint>
#include <variant>

#include "platform/error/io_error.h"

namespace corvane_blobs::api::blobs {

// How a blob is exported: copied to the target, or (where the store can) without a copy; what the
// store then records is its own.
enum class ExportMode : std::uint8_t { Copy = 0, TryReference = 1 };
// "Copy" or "TryReference".
const char* export_mode_name(ExportMode mode) noexcept;

struct ExportPathItem {
  struct SizeKnown {
    std::uint64_t size = 0;
  };
  struct Copied {
    std::uint64_t offset = 0;
  };
  struct Finished {};
  struct Failed {
    platform::error::IoError error;
  };

  std::variant<SizeKnown, Copied, Finished, Failed> value;
};

}  // namespace corvane_blobs::api::blobs
