#pragma once
// The items of a verified export (`ExportTrellaneRequest`), in variant order: the blob's size first,
// then the parent pairs and chunk groups of the requested ranges in the pre-order of the tree, then
// `Finished`, or `Failed` in place of what could not be read or verified. Written out back to back
// (size as 8 little-endian bytes, pairs as their 64 bytes, groups as their data) they are the verified
// stream a requester checks (docs/formats/verified-stream.md).

#include <array>
#include <cstdint>
#include <variant>

#include "corvane_blobs/util/bytes.h"
#include "trellane/tree_error.h"
#include "trellane/tree_node.h"

namespace corvane_blobs::api::blobs {

using util::Bytes;

struct EncodedItem {
  struct Size {
    std::uint64_t size = 0;
  };
  struct Parent {
    trellane::TreeNode node;
    std::array<std::uint8_t, 64> pair{};  // left hash, then right hash
  };
  struct Leaf {
    std::uint64_t offset = 0;  // byte offset of the chunk group in the blob
    Bytes data;                // at most 16 KiB
  };
  struct Failed {
    trellane::TreeEncodeError error;
  };
  struct Finished {};

  std::variant<Size, Parent, Leaf, Failed, Finished> value;
};

}  // namespace corvane_blobs::api::blobs
