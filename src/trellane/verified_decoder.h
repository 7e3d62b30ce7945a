#pragma once
// Consuming verified streams (see verified_encoder.h for the layout), sans I/O: the decoder takes the
// received bytes and checks every parent pair and leaf against the root hash before it hands a leaf on.

#include <cstdint>
#include <functional>
#include <span>

#include "platform/error/error.h"
#include "trellane/chunk_range_set.h"
#include "trellane/hashing.h"
#include "trellane/tree_error.h"

namespace trellane {

// Decodes the stream of `ranges` of the blob named by `root`. on_leaf(offset, bytes) receives each
// verified leaf in ascending offset order; the bytes view `stream`. Returns the blob size. Errors:
// ParentNotFound / LeafNotFound where the stream ends before an item (Io UnexpectedEof when even the
// size is missing), ParentHashMismatch / LeafHashMismatch at the first item that does not verify;
// leaves before it were verified and handed on (whole 16 KiB leaves are verified in batches, so
// on_leaf may lag the input by a few leaves, never ahead of verification). Bytes after the last item
// are ignored.
platform::error::Result<std::uint64_t, TreeDecodeError> decode_ranges(
    std::span<const std::uint8_t> stream, const Hash& root, const ChunkRangeSet& ranges,
    const std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>& on_leaf);

}  // namespace trellane
