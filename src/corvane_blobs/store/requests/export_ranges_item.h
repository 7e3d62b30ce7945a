#pragma once
// The items of a byte-range read (`ExportRangesRequest`): pieces of at most 1024 bytes, each with its
// offset, or one `Error` as the last item. Variant 0 is reserved and never sent, so `Data` and `Error`
// keep the numbers 1 and 2.

#include <cstdint>
#include <variant>

#include "corvane_blobs/util/bytes.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::api::blobs {

using util::Bytes;

struct ExportRangesItem {
  struct Reserved {};
  struct Data {
    std::uint64_t offset = 0;  // of the first byte
    Bytes data;
  };
  struct Error {
    platform::error::IoError error;
  };

  std::variant<Reserved, Data, Error> value;
};

}  // namespace corvane_blobs::api::blobs
